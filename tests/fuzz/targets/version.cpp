// The version manifest and the versions and constraint lists in it
// (service::VersionRequirements, utils::semver).
//
// The input is read twice: whole, as a manifest body (its two members then
// parsed as the gate parses them), and as lines: two versions and a
// constraint list.
//
// For every input: a version that parses prints (normalized) to a text that
// parses to the same version, and printing that again changes nothing;
// comparison is an order (a version equals itself; a < b exactly when b > a);
// a constraint list that parses prints to a list that parses and judges
// every version the same way; a single ">=", "<", "=" or "!=" constraint
// agrees with the comparison for versions without a pre-release.
#include <string>
#include <string_view>

#include "fuzz.hpp"
#include "service/version.hpp"
#include "utils/semver.hpp"

namespace {

using brovik::fuzz::Escaped;
using brovik::utils::semver::Constraints;
using brovik::utils::semver::Version;

void CheckVersion(const Version& v) {
  const std::string printed = v.String();
  const auto again = Version::Parse(printed);
  FUZZ_CHECK(again.has_value(), "printed version does not parse\nversion: {}\nprinted: {}", Escaped(v.Original()),
             Escaped(printed));
  FUZZ_CHECK(again->Compare(v) == 0 && again->Prerelease() == v.Prerelease() && again->Metadata() == v.Metadata(),
             "printed version parses to another version\nversion: {}\nprinted: {}", Escaped(v.Original()),
             Escaped(printed));
  FUZZ_CHECK(again->String() == printed, "printing is not stable\nversion: {}\nprinted: {}\nthen:    {}",
             Escaped(v.Original()), Escaped(printed), Escaped(again->String()));
  FUZZ_CHECK(v.Compare(v) == 0, "a version differs from itself: {}", Escaped(v.Original()));
}

void CheckOrder(const Version& a, const Version& b) {
  const int ab = a.Compare(b);
  const int ba = b.Compare(a);
  FUZZ_CHECK((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0), "comparison is not an order\na: {}\nb: {}",
             Escaped(a.Original()), Escaped(b.Original()));
  if (!a.Prerelease().empty() || !b.Prerelease().empty()) return;
  // One-member lists against the comparison.
  const std::string target = b.String();
  const std::pair<std::string, bool> cases[] = {
      {">= " + target, ab >= 0}, {"< " + target, ab < 0}, {"= " + target, ab == 0}, {"!= " + target, ab != 0},
      {"> " + target, ab > 0},   {"<= " + target, ab <= 0},
  };
  for (const auto& [text, expected] : cases) {
    const auto c = Constraints::Parse(text);
    FUZZ_CHECK(c.has_value(), "a constraint on a printed version does not parse: {}", Escaped(text));
    FUZZ_CHECK(c->Check(a) == expected, "{} judges {} wrongly", Escaped(text), Escaped(a.Original()));
  }
}

void CheckConstraints(const Constraints& c, std::string_view text, const Version* versions[], std::size_t n) {
  const std::string printed = c.String();
  const auto again = Constraints::Parse(printed);
  FUZZ_CHECK(again.has_value(), "printed constraints do not parse\ntext:    {}\nprinted: {}", Escaped(text),
             Escaped(printed));
  FUZZ_CHECK(again->String() == printed, "printing constraints is not stable\ntext: {}\nprinted: {}\nthen: {}",
             Escaped(text), Escaped(printed), Escaped(again->String()));
  for (std::size_t i = 0; i < n; ++i)
    FUZZ_CHECK(again->Check(*versions[i]) == c.Check(*versions[i]),
               "printed constraints judge {} otherwise\ntext:    {}\nprinted: {}", Escaped(versions[i]->Original()),
               Escaped(text), Escaped(printed));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);

  // As the gate reads a manifest.
  brovik::service::VersionRequirements manifest;
  if (brovik::utils::DecodeJSON(all, manifest)) {
    const auto local = Version::Parse("0.1.26");
    const auto latest = Version::Parse(manifest.LatestVersion);
    const auto minimum = Constraints::Parse(manifest.MinimumRequiredVersion);
    if (latest) {
      CheckVersion(*latest);
      CheckOrder(*local, *latest);
    }
    if (minimum) {
      const Version* versions[] = {&*local};
      CheckConstraints(*minimum, manifest.MinimumRequiredVersion, versions, 1);
    }
  }

  brovik::fuzz::Input lines(all);
  const std::string_view first = lines.Field();
  const std::string_view second = lines.Field();
  const std::string_view constraint_text = lines.Rest();
  const auto a = Version::Parse(first);
  const auto b = Version::Parse(second);
  if (a) CheckVersion(*a);
  if (b) CheckVersion(*b);
  if (a && b) CheckOrder(*a, *b);
  if (const auto c = Constraints::Parse(constraint_text)) {
    const Version* versions[2];
    std::size_t n = 0;
    if (a) versions[n++] = &*a;
    if (b) versions[n++] = &*b;
    CheckConstraints(*c, constraint_text, versions, n);
  }
  return 0;
}
