// Semantic versions and constraint lists.
//
// A version: an optional leading "v", one or more whole numbers separated by
// dots, optionally "-" and a pre-release (dot-separated identifiers of ASCII
// letters, digits and hyphens), optionally "+" and build metadata (same
// form). Missing numbers count as 0 when comparing; a pre-release sorts
// before the same version without one (identifiers compare as numbers when
// both are numeric, numbers before words, otherwise as ASCII text, and a
// longer list wins when one is a prefix of the other); metadata never
// affects order. Printed normalized: at least three numbers, then
// "-pre-release" and "+metadata".
//
// A constraint list: constraints separated by commas, each an optional
// operator ("=" when left out, "!=", ">", "<", ">=", "<=", "~>") and a
// version, blanks allowed around both. A version satisfies the list when it
// satisfies every member. "~> X" means at least X with every number given in
// X but the last one equal ("~> 1.2.3": >= 1.2.3, < 1.3; "~> 1.2": >= 1.2,
// < 2).
//
// Pre-releases: a pre-release version satisfies an ordering constraint (">",
// "<", ">=", "<=", "~>") only when the constraint names a pre-release of the
// same numbers; "=" and "!=" compare plainly. So ">= 1.0.0" does not admit
// "2.0.0-beta", while ">= 2.0.0-alpha" admits "2.0.0-beta".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace brovik::utils::semver {

class Version {
 public:
  // "Malformed version: <text>" when the text is not a version.
  static base::Result<Version> Parse(std::string_view text);

  std::string String() const;             // normalized form
  const std::string& Original() const { return original_; }
  const std::string& Prerelease() const { return prerelease_; }
  const std::string& Metadata() const { return metadata_; }
  const std::vector<std::uint64_t>& Segments() const { return segments_; }  // as given

  // Negative, zero or positive, like a three-way comparison.
  int Compare(const Version& other) const;
  bool operator==(const Version& other) const { return Compare(other) == 0; }
  bool operator<(const Version& other) const { return Compare(other) < 0; }
  bool operator>(const Version& other) const { return Compare(other) > 0; }
  bool operator<=(const Version& other) const { return Compare(other) <= 0; }
  bool operator>=(const Version& other) const { return Compare(other) >= 0; }

 private:
  std::vector<std::uint64_t> segments_;
  std::string prerelease_;
  std::string metadata_;
  std::string original_;
};

class Constraints {
 public:
  // "Malformed constraint: <member>" for the first member that is not a
  // constraint (an empty text is one empty member).
  static base::Result<Constraints> Parse(std::string_view text);

  bool Check(const Version& version) const;
  // The members joined by ", ", each version normalized except after "~>",
  // where the numbers stay as given (they set what may grow).
  std::string String() const;

 private:
  enum class Op { kEqual, kNotEqual, kGreater, kLess, kGreaterEqual, kLessEqual, kPessimistic };
  struct Constraint {
    Op op;
    Version version;
    bool Check(const Version& v) const;
  };
  std::vector<Constraint> list_;
};

}  // namespace brovik::utils::semver
