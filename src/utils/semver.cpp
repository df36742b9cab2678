/*
 * Parses version text into number segments, a pre-release and metadata, and checks versions
 * against comma-separated constraint lists. Version::Parse cuts the text at the first "-" or "+",
 * reads each dot-separated number with from_chars, then validates the pre-release and metadata
 * with ValidIdentifiers. Compare pads the shorter number list with zeros and only then falls back
 * to ComparePrerelease, so metadata never takes part. Constraints::Parse trims each member, takes
 * its operator from a table and parses the remainder as a Version. Constraint::Check applies the
 * pre-release rule before ordering, and Constraints::String prints the members back.
 */
#include "utils/semver.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.hpp"
#include "utils/safetext.hpp"

namespace brovik::utils::semver {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

// Dot-separated, non-empty identifiers of letters, digits and hyphens.
bool ValidIdentifiers(std::string_view s) {
  // An empty list is refused, so "1.0.0-" or "1.0.0+" with nothing after the sign is malformed.
  if (s.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const auto dot = s.find('.', start);
    const auto part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty part rejects leading, trailing and doubled dots, as in ".a", "a." and "a..b".
    if (part.empty() || !std::all_of(part.begin(), part.end(), IsIdentChar)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Always returns at least one part: "" gives one empty part and "a," gives "a" and "".
// Constraints::Parse relies on this, so an empty constraint text becomes one empty, malformed
// member.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

bool AllDigits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsDigit); }

int ComparePrerelease(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  // An empty pre-release is a release. Example: "1.0.0" against "1.0.0-rc" returns 1 here.
  if (a.empty()) return 1;  // a release sorts after its pre-releases
  if (b.empty()) return -1;
  const auto pa = Split(a, '.');
  const auto pb = Split(b, '.');
  for (std::size_t i = 0; i < std::min(pa.size(), pb.size()); ++i) {
    const bool na = AllDigits(pa[i]);
    const bool nb = AllDigits(pb[i]);
    if (na && nb) {
      // Compare as numbers of any length: strip leading zeros, then length, then text.
      auto strip = [](std::string_view s) {
        while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
        return s;
      };
      // "007" and "7" both strip to "7", while "0" stays "0" because one digit is always kept.
      const auto sa = strip(pa[i]);
      const auto sb = strip(pb[i]);
      // A longer digit string is the larger number, so "10" beats "9" with no conversion and
      // identifiers beyond 64 bits still compare.
      if (sa.size() != sb.size()) return sa.size() < sb.size() ? -1 : 1;
      // With equal lengths, digit text compares in numeric order: "12" against "19" gives -1.
      if (const int c = sa.compare(sb); c != 0) return c < 0 ? -1 : 1;
    } else if (na != nb) {
      return na ? -1 : 1;  // numbers before words
    } else if (const int c = pa[i].compare(pb[i]); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  // Every shared identifier was equal, so the longer list wins: "alpha" sorts before "alpha.1".
  if (pa.size() == pb.size()) return 0;
  return pa.size() < pb.size() ? -1 : 1;
}

// What may surround a constraint and its operator: spaces, tabs and line
// breaks, but not the rarer white space (vertical tab, form feed).
constexpr std::string_view kConstraintBlanks = " \t\r\n";

}  // namespace

base::Result<Version> Version::Parse(std::string_view text) {
  auto malformed = [&] { return base::Failf("Malformed version: {}", utils::SafeLine(text)); };
  Version v;
  // The text is kept exactly as given, before the "v" is removed, for Original().
  v.original_ = std::string(text);
  std::string_view rest = text;
  // Only a lowercase "v" is removed, so "V1.0" fails on its first number.
  if (rest.starts_with('v')) rest.remove_prefix(1);
  // Numbers up to the first "-" or "+".
  const auto numbers_end = rest.find_first_of("-+");
  // "1.2-beta+b" gives "1.2". Hyphens later in the pre-release are not a problem, because only the
  // first "-" or "+" ends the numbers.
  const std::string_view numbers = rest.substr(0, numbers_end);
  for (const auto part : Split(numbers, '.')) {
    std::uint64_t n = 0;
    // AllDigits also refuses empty parts, so "", "v", "1..2" and "-rc" (no numbers at all) are
    // malformed.
    if (!AllDigits(part)) return malformed();
    const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // A number above the 64-bit range makes from_chars report result_out_of_range, so
    // "99999999999999999999.0" is malformed rather than wrapped.
    if (ec != std::errc() || ptr != part.data() + part.size()) return malformed();
    v.segments_.push_back(n);
  }
  rest = numbers_end == std::string_view::npos ? std::string_view() : rest.substr(numbers_end);
  if (rest.starts_with('-')) {
    const auto plus = rest.find('+');
    // Everything between the "-" and the first "+" belongs to the pre-release. For
    // "1.0.0-rc-1+b.5" it is "rc-1", and the remaining "+b.5" is left for the metadata step.
    v.prerelease_ = std::string(rest.substr(1, plus == std::string_view::npos ? std::string_view::npos : plus - 1));
    if (!ValidIdentifiers(v.prerelease_)) return malformed();
    rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus);
  }
  if (rest.starts_with('+')) {
    // A second "+" lands in the metadata, where ValidIdentifiers refuses it, so "1.0+a+b" is
    // malformed.
    v.metadata_ = std::string(rest.substr(1));
    if (!ValidIdentifiers(v.metadata_)) return malformed();
    rest = {};
  }
  if (!rest.empty()) return malformed();
  return v;
}

std::string Version::String() const {
  std::string out;
  for (std::size_t i = 0; i < std::max<std::size_t>(3, segments_.size()); ++i)
    out += fmt::format("{}{}", i ? "." : "", i < segments_.size() ? segments_[i] : 0);
  // Metadata appears in the printed form even though Compare ignores it.
  if (!prerelease_.empty()) out += "-" + prerelease_;
  if (!metadata_.empty()) out += "+" + metadata_;
  return out;
}

int Version::Compare(const Version& other) const {
  // Shorter lists count as zeros, so "1.2" equals "1.2.0", and "1.0+a" equals "1.0+b".
  const std::size_t n = std::max(segments_.size(), other.segments_.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t a = i < segments_.size() ? segments_[i] : 0;
    const std::uint64_t b = i < other.segments_.size() ? other.segments_[i] : 0;
    if (a != b) return a < b ? -1 : 1;
  }
  return ComparePrerelease(prerelease_, other.prerelease_);
}

base::Result<Constraints> Constraints::Parse(std::string_view text) {
  Constraints result;
  for (const auto member : Split(text, ',')) {
    auto malformed = [&] { return base::Failf("Malformed constraint: {}", utils::SafeLine(member)); };
    // Only spaces, tabs and line breaks are trimmed, so " >= 1.0 " parses while a form feed makes
    // the member malformed.
    std::string_view rest = base::Trim(member, kConstraintBlanks);
    // Two-character spellings must come before their one-character prefixes: with ">" first,
    // ">=1.0" would leave "=1.0", which is not a version.
    static constexpr std::pair<std::string_view, Op> kOps[] = {
        {"~>", Op::kPessimistic}, {">=", Op::kGreaterEqual}, {"<=", Op::kLessEqual}, {"!=", Op::kNotEqual},
        {">", Op::kGreater},      {"<", Op::kLess},          {"=", Op::kEqual},
    };
    // A member with no operator, such as "1.2", is an equality test.
    Op op = Op::kEqual;
    for (const auto& [spelling, value] : kOps) {
      if (rest.starts_with(spelling)) {
        op = value;
        rest.remove_prefix(spelling.size());
        break;
      }
    }
    rest = base::Trim(rest, kConstraintBlanks);
    // An operator alone, such as ">=", leaves nothing to parse.
    if (rest.empty()) return malformed();
    auto version = Version::Parse(rest);
    // The error names the whole member; the version's own error text is dropped.
    if (!version) return malformed();
    result.list_.push_back({op, std::move(*version)});
  }
  return result;
}

bool Constraints::Constraint::Check(const Version& v) const {
  // Equality goes through Compare, so metadata is ignored and the pre-release rule below does not
  // apply: "= 1.0.0" admits "1.0.0+build".
  if (op == Op::kEqual) return v == version;
  if (op == Op::kNotEqual) return v != version;
  // Ordering constraints admit a pre-release only next to a pre-release of
  // the same numbers.
  if (!v.Prerelease().empty()) {
    // Example: ">= 1.0.0" with "2.0.0-beta" returns false here. ">= 2.0.0-alpha" with "2.0.0-beta"
    // passes the number check that follows and goes on to the ordering test.
    if (version.Prerelease().empty()) return false;
    const std::size_t n = std::max(v.Segments().size(), version.Segments().size());
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t x = i < v.Segments().size() ? v.Segments()[i] : 0;
      const std::uint64_t y = i < version.Segments().size() ? version.Segments()[i] : 0;
      if (x != y) return false;
    }
  }
  switch (op) {
    case Op::kGreater: return v > version;
    case Op::kLess: return v < version;
    case Op::kGreaterEqual: return v >= version;
    case Op::kLessEqual: return v <= version;
    case Op::kPessimistic: {
      if (v < version) return false;
      const auto& given = version.Segments();
      // Every given number except the last must match. For "~> 1.2", only the 1 is checked, so
      // "1.9.0" passes and "2.0" fails. For "~> 1.2.3", 1 and 2 are checked. A single number, as
      // in "~> 1", checks nothing beyond the ">=".
      for (std::size_t i = 0; i + 1 < given.size(); ++i) {
        const std::uint64_t x = i < v.Segments().size() ? v.Segments()[i] : 0;
        if (x != given[i]) return false;
      }
      return true;
    }
    default: return false;
  }
}

bool Constraints::Check(const Version& version) const {
  // An empty list admits every version, because all_of is true over no members.
  return std::all_of(list_.begin(), list_.end(), [&](const Constraint& c) { return c.Check(version); });
}

std::string Constraints::String() const {
  // Indexed by the Op value, so this must follow the order of the enum's declaration.
  static constexpr std::string_view kSpelling[] = {"=", "!=", ">", "<", ">=", "<=", "~>"};
  std::string out;
  for (const auto& c : list_) {
    // "~>" means by how many numbers it was given ("~> 1.2" admits 1.9,
    // "~> 1.2.0" does not), so its version keeps them.
    std::string version = c.version.String();
    if (c.op == Op::kPessimistic) {
      // Example: "~> 1.2" prints as "~> 1.2", where String() would give "1.2.0".
      version = fmt::format("{}", fmt::join(c.version.Segments(), "."));
      if (!c.version.Prerelease().empty()) version += "-" + c.version.Prerelease();
      if (!c.version.Metadata().empty()) version += "+" + c.version.Metadata();
    }
    out += fmt::format("{}{} {}", out.empty() ? "" : ", ", kSpelling[static_cast<int>(c.op)], version);
  }
  return out;
}

}  // namespace brovik::utils::semver
