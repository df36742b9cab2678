/*
 * Tests version parsing, printing and ordering, and constraint lists that Check a version.
 * Version::Parse normalises to at least three numeric parts plus optional pre-release and build
 * metadata, and keeps the input text for Original. Constraints::Parse splits on commas into
 * operator and version pairs. Errors name the malformed text; the random test requires it to be
 * passed through SafeLine.
 */
#include "utils/semver.hpp"
#include "utils/safetext.hpp"

#include <random>

#include <gtest/gtest.h>

namespace brovik::utils::semver {
namespace {

// Records a failed parse and falls back to version 0, so the comparison that follows still runs.
Version V(std::string_view text) {
  auto v = Version::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Version::Parse("0").value());
}

TEST(Semver, ParsesAndPrintsNormalized) {
  const std::pair<const char*, const char*> cases[] = {
      {"0.1.26", "0.1.26"},         {"v0.2", "0.2.0"},
      {"1", "1.0.0"},               {"1.2.3.4", "1.2.3.4"},
      {"01.02.03", "1.2.3"},        {"1.0.0-beta.1", "1.0.0-beta.1"},
      {"v2-rc1+build.7", "2.0.0-rc1+build.7"}, {"1.2.3+exp-sha.5114f85", "1.2.3+exp-sha.5114f85"},
      {"1.0.0-x-y-z.--", "1.0.0-x-y-z.--"},
  };
  // A leading v is dropped, missing parts become zero, a fourth part is kept, leading zeros are
  // dropped, and pre-release and metadata stay as written.
  for (const auto& [in, out] : cases) EXPECT_EQ(V(in).String(), out) << in;
  EXPECT_EQ(V("v0.2").Original(), "v0.2");
}

TEST(Semver, RefusesMalformedVersions) {
  // Refused: a capital V, surrounding spaces, empty parts or identifiers, non-ASCII identifiers,
  // letters in numeric parts, a leading sign, and a number too large to hold.
  const char* bad[] = {"", "v", "V1.0", "1.", ".1", "1..2", "1.2.3-", "1.2.3+", "1.2.3-beta+", "1.2.3-be..ta",
                       "1.2.3-bé", "1.2 ", " 1.2", "1.2a", "a.b.c", "1.2.3_4", "-1.2", "1.2.3-+x",
                       "99999999999999999999999"};
  for (const char* text : bad) {
    auto v = Version::Parse(text);
    ASSERT_FALSE(v.has_value()) << text;
    EXPECT_EQ(v.error().Text(), std::string("Malformed version: ") + text);
  }
}

TEST(Semver, OrdersVersions) {
  // Each is lower than the next.
  const char* ordered[] = {"0.0.1",         "0.1",          "0.1.25",      "0.1.26-alpha",  "0.1.26-alpha.1",
                           "0.1.26-alpha.beta", "0.1.26-beta", "0.1.26-beta.2", "0.1.26-beta.11", "0.1.26-rc.1",
                           "0.1.26",        "0.1.26.1",     "0.2",         "1.0.0",         "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_LT(V(ordered[i]), V(ordered[i + 1])) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(V(ordered[i + 1]), V(ordered[i]));
  }
  // Missing and trailing zero parts compare equal, and build metadata is ignored.
  EXPECT_EQ(V("1.2"), V("1.2.0.0"));
  EXPECT_EQ(V("v1.2.0+a"), V("1.2+b")) << "metadata does not affect order";
}

TEST(Semver, ChecksConstraintLists) {
  struct Case {
    const char* constraint;
    const char* version;
    bool ok;
  };
  const Case cases[] = {
      {">= 0.1.0", "0.1.26", true},        {">=0.1.0", "0.0.9", false},
      {"  >=  v0.1.0  ", "0.1.0", true},   {"0.1.26", "0.1.26", true},
      {"= 0.1.26", "0.1.27", false},       {"!= 0.1.26", "0.1.26", false},
      {"!= 0.1.26", "0.1.25", true},       {"> 0.1.26", "0.1.26", false},
      {"< 0.2", "0.1.26", true},           {"<= 0.1.26", "0.1.26", true},
      {">= 0.1.0, < 0.2.0", "0.1.26", true}, {">= 0.1.0, < 0.1.26", "0.1.26", false},
      {"~> 0.1.20", "0.1.26", true},       {"~> 0.1.20", "0.2.0", false},
      {"~> 0.1.20", "0.1.19", false},      {"~> 0.1", "0.9.0", true},
      {"~> 0.1", "1.0.0", false},          {"~> 1", "7.0", true},
      {"~> 1.2.3.4", "1.2.3.9", true},     {"~> 1.2.3.4", "1.2.4", false},
      // Pre-releases only meet ordering constraints of the same numbers.
      {">= 1.0.0", "2.0.0-beta", false},   {">= 2.0.0-alpha", "2.0.0-beta", true},
      {">= 2.0.0-alpha", "2.0.1-beta", false}, {">= 1.0.0-beta", "1.0.0", true},
      {"< 2.0.0", "2.0.0-rc.1", false},    {"= 2.0.0-rc.1", "2.0.0-rc.1", true},
      {"~> 1.2.0-beta", "1.2.0-rc", true}, {"!= 1.0.0", "2.0.0-beta", true},
  };
  for (const auto& c : cases) {
    auto list = Constraints::Parse(c.constraint);
    ASSERT_TRUE(list.has_value()) << c.constraint;
    EXPECT_EQ(list->Check(V(c.version)), c.ok) << c.version << " against " << c.constraint;
  }
  // Printing normalises each member's version, writes one space after the operator and joins
  // members with ", ".
  EXPECT_EQ(Constraints::Parse(">= v0.1, ~>1.2").value().String(), ">= 0.1.0, ~> 1.2");
  EXPECT_EQ(Constraints::Parse("~> v0.0-rc.1+b").value().String(), "~> 0.0-rc.1+b");
}

TEST(Semver, RefusesMalformedConstraints) {
  // The error quotes the offending member as split at commas, keeping its leading space; a
  // trailing comma gives an empty member.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {">=", ">="},        {"=> 1.0", "=> 1.0"},       {">= 1.0,", ""},
      {">= 1.0, x", " x"}, {"> = 1.0", "> = 1.0"}, {">= 1.0 < 2.0", ">= 1.0 < 2.0"}, {"~ 1.0", "~ 1.0"},
      {">== 1.0", ">== 1.0"},
  };
  for (const auto& [text, member] : cases) {
    auto list = Constraints::Parse(text);
    ASSERT_FALSE(list.has_value()) << text;
    EXPECT_EQ(list.error().Text(), std::string("Malformed constraint: ") + member) << text;
  }
}

TEST(Semver, HostileInputsGiveCleanErrors) {
  std::mt19937 rng(7);
  const std::string alphabet = "0123456789.-+vV~<>=!, \t\x01\xff" "abcz";
  for (int round = 0; round < 50000; ++round) {
    std::string text;
    for (int i = 0, n = static_cast<int>(rng() % 24); i < n; ++i) text += alphabet[rng() % alphabet.size()];
    // Anything that parses must print to text that parses back to an equal version.
    if (auto v = Version::Parse(text)) {
      EXPECT_TRUE(Version::Parse(v->String()).has_value()) << text;
      EXPECT_EQ(Version::Parse(v->String())->Compare(*v), 0) << text;
    } else {
      // The text may come from the service's manifest: quoted made safe.
      EXPECT_EQ(v.error().Text(), "Malformed version: " + SafeLine(text));
    }
    if (auto c = Constraints::Parse(text)) {
      (void)c->Check(V("0.1.26"));
    } else {
      EXPECT_TRUE(c.error().Text().starts_with("Malformed constraint: "));
    }
  }
}

}  // namespace
}  // namespace brovik::utils::semver
