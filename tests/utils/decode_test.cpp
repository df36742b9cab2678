/*
 * Tests the JSON record decoder, encoder and debug printer on two small structs whose static
 * JsonFields tables pair each member with a display name, a JSON key and a member pointer.
 * DecodeJSON parses the first value of a body and fills the struct. DecodeJSONValue does the same
 * from a value already parsed by ParseFirstJSONValue. EncodeJSON and DebugString walk the same
 * table the other way. Decoding keeps going after a wrongly typed member, so tests check both the
 * first error text and the fields filled around it. Error texts use Go-style type names such as
 * []string and int32, and are compared exactly.
 */
#include "utils/decode.hpp"

#include <random>

#include <gtest/gtest.h>

namespace brovik::utils {
namespace {

// Nested record; its record name "Inner" is what errors print when a whole element has the wrong
// type.
struct Inner {
  std::string Name;
  int Count = 0;
  // Each JsonField gives the display name used by DebugString, the JSON key used for matching and
  // encoding, and the member it fills.
  static constexpr auto JsonFields() {
    return JsonRecord("Inner", JsonField("Name", "name", &Inner::Name), JsonField("Count", "count", &Inner::Count));
  }
};

struct Sample {
  bool Valid = false;
  std::string Text;
  std::uint16_t Port = 0;
  double Ratio = 0;
  std::vector<std::string> List;
  std::optional<Inner> Child;
  std::vector<Inner> Children;
  std::map<std::string, int> Counts;
  nlohmann::json Raw;
  // LowerId and UpperId have keys "id" and "ID" that differ only in case; together they test exact
  // matching against matching without case.
  std::string LowerId;
  std::string UpperId;
  static constexpr auto JsonFields() {
    return JsonRecord("Sample", JsonField("Valid", "valid", &Sample::Valid), JsonField("Text", "text", &Sample::Text),
                      JsonField("Port", "port", &Sample::Port), JsonField("Ratio", "ratio", &Sample::Ratio),
                      JsonField("List", "list", &Sample::List), JsonField("Child", "child", &Sample::Child),
                      JsonField("Children", "children", &Sample::Children),
                      JsonField("Counts", "counts", &Sample::Counts), JsonField("Raw", "raw", &Sample::Raw),
                      JsonField("LowerId", "id", &Sample::LowerId), JsonField("UpperId", "ID", &Sample::UpperId));
  }
};

// Failure is non-fatal, so the partly filled Sample is still returned and the caller's checks run;
// the streamed error() is only evaluated when the expectation fails.
Sample MustDecode(std::string_view body) {
  Sample s;
  auto status = DecodeJSON(body, s);
  EXPECT_TRUE(status.has_value()) << body << ": " << status.error().Text();
  return s;
}

// Bytes after the first complete value are ignored, even a second object, and leading whitespace
// or newlines are skipped.
TEST(Decode, ReadsOnlyTheFirstValue) {
  EXPECT_TRUE(MustDecode(R"({"valid":true} trailing <html>)").Valid);
  EXPECT_TRUE(MustDecode(R"(  {"valid":true}{"valid":false})").Valid);
  EXPECT_TRUE(MustDecode("\n{\"valid\":true}\n").Valid);
}

TEST(Decode, MatchesNamesExactlyFirstThenWithoutCase) {
  EXPECT_TRUE(MustDecode(R"({"VALID":true})").Valid);
  EXPECT_TRUE(MustDecode(R"({"Valid":true})").Valid);
  // The later member of the body wins when both land in one field.
  EXPECT_FALSE(MustDecode(R"({"valid":true,"VaLiD":false})").Valid);
  // Two fields whose keys differ only in case: the exact one is chosen; a
  // third spelling goes to the first field that matches without case.
  Sample s = MustDecode(R"({"ID":"upper","id":"lower"})");
  // Trace: "ID" matches UpperId exactly and "id" matches LowerId exactly; "Id" matches neither
  // exactly, and LowerId is the first declared field that matches without case.
  EXPECT_EQ(s.UpperId, "upper");
  EXPECT_EQ(s.LowerId, "lower");
  EXPECT_EQ(MustDecode(R"({"Id":"x"})").LowerId, "x");
  // Letters outside ASCII that fold onto ASCII ones: the long s and Kelvin.
  EXPECT_EQ(MustDecode("{\"li\xC5\xBFt\":[\"x\"]}").List, std::vector<std::string>{"x"});
  // EqualFoldKey needs the same letters after folding, so an extra letter fails and an accented e
  // does not fold to a plain e.
  EXPECT_TRUE(EqualFoldKey("\xE2\x84\xAA" "ey", "key"));
  EXPECT_FALSE(EqualFoldKey("keys", "key"));
  EXPECT_FALSE(EqualFoldKey("k\xC3\xA9y", "key"));
}

TEST(Decode, AbsentNullAndUnknownMembersLeaveFieldsEmpty) {
  // A null member leaves any field type untouched. The unknown member "other" is skipped along
  // with its nested array and object. A whole body of null decodes as an empty record.
  Sample s = MustDecode(R"({"valid":null,"text":null,"list":null,"child":null,"other":[1,2,{"x":1}],"raw":null})");
  EXPECT_FALSE(s.Valid);
  EXPECT_EQ(s.Text, "");
  EXPECT_TRUE(s.List.empty());
  EXPECT_FALSE(s.Child.has_value());
  EXPECT_TRUE(s.Raw.is_null());
  Sample empty = MustDecode("{}");
  EXPECT_FALSE(empty.Valid);
  Sample null_body = MustDecode("null");
  EXPECT_FALSE(null_body.Valid);
}

TEST(Decode, FillsNestedFieldsAndKeepsRawValues) {
  // "NAME" reaches Inner::Name by folding. Each element of children is decoded into a fresh Inner,
  // so keys it lacks keep their defaults.
  Sample s = MustDecode(R"({"port":4000,"ratio":1.5,"list":["a","b"],"child":{"NAME":"c","count":3},
    "children":[{"name":"x"},{"count":2}],"counts":{"a":1,"b":2},"raw":{"any":[true,"thing"]}})");
  EXPECT_EQ(s.Port, 4000);
  EXPECT_DOUBLE_EQ(s.Ratio, 1.5);
  EXPECT_EQ(s.List, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(s.Child.has_value());
  EXPECT_EQ(s.Child->Name, "c");
  EXPECT_EQ(s.Child->Count, 3);
  ASSERT_EQ(s.Children.size(), 2u);
  EXPECT_EQ(s.Children[0].Name, "x");
  EXPECT_EQ(s.Children[1].Count, 2);
  EXPECT_EQ(s.Counts.at("b"), 2);
  // A raw nlohmann::json field keeps the whole subtree as written.
  EXPECT_EQ(s.Raw["any"][1], "thing");
}

TEST(Decode, WrongTypesAreErrorsWhileOtherMembersAreFilled) {
  struct Case {
    const char* body;
    const char* error;
  };
  // Each body puts the wrongly typed member before "ratio":2, so Ratio == 2 shows decoding carried
  // on. Out-of-range, negative and fractional numbers for uint16 are errors, not truncations.
  // Number errors quote the literal and string errors do not. Paths join keys with dots, map keys
  // included.
  const Case cases[] = {
      {R"({"valid":"yes","ratio":2})", "json: cannot unmarshal string into field Sample.valid of type bool"},
      {R"({"text":1,"ratio":2})", "json: cannot unmarshal number 1 into field Sample.text of type string"},
      {R"({"port":70000,"ratio":2})", "json: cannot unmarshal number 70000 into field Sample.port of type uint16"},
      {R"({"port":-1,"ratio":2})", "json: cannot unmarshal number -1 into field Sample.port of type uint16"},
      {R"({"port":1.5,"ratio":2})", "json: cannot unmarshal number 1.5 into field Sample.port of type uint16"},
      {R"({"list":"a","ratio":2})", "json: cannot unmarshal string into field Sample.list of type []string"},
      {R"({"child":{"count":"3"},"ratio":2})",
       "json: cannot unmarshal string into field Sample.child.count of type int32"},
      {R"({"children":[1],"ratio":2})", "json: cannot unmarshal number 1 into field Sample.children of type Inner"},
      {R"({"counts":{"a":"b"},"ratio":2})",
       "json: cannot unmarshal string into field Sample.counts.a of type int32"},
  };
  for (const auto& c : cases) {
    Sample s;
    auto status = DecodeJSON(c.body, s);
    ASSERT_FALSE(status.has_value()) << c.body;
    EXPECT_EQ(status.error().Text(), c.error);
    EXPECT_EQ(s.Ratio, 2) << c.body;
  }
  // The first error is reported; the field with the wrong type stays empty.
  Sample s;
  // Only "valid" is reported although "text" and the 3 in list are wrong too; the bad list element
  // becomes an empty string between its neighbours.
  auto status = DecodeJSON(R"({"valid":1,"text":2,"list":["a",3,"c"]})", s);
  EXPECT_EQ(status.error().Text(), "json: cannot unmarshal number 1 into field Sample.valid of type bool");
  EXPECT_EQ(s.List, (std::vector<std::string>{"a", "", "c"}));
}

TEST(Decode, GenericValuesMayHoldWholeNumbersAsFloatingPoint) {
  // By default 4000.0 and -3e0 are refused for integer fields because they are written as floating
  // point. Numbers::kGeneric accepts a float with a whole value in range, but still refuses
  // fractions, out-of-range values, negatives for unsigned fields and huge exponents.
  const auto value = ParseFirstJSONValue(R"({"port":4000.0,"child":{"count":-3e0}})").value();
  Sample as_written;
  EXPECT_FALSE(DecodeJSONValue(value, as_written).has_value());
  Sample generic;
  ASSERT_TRUE(DecodeJSONValue(value, generic, Numbers::kGeneric).has_value());
  EXPECT_EQ(generic.Port, 4000);
  EXPECT_EQ(generic.Child->Count, -3);
  for (const char* body : {R"({"port":1.5})", R"({"port":70000.0})", R"({"port":-1.0})", R"({"port":1e300})"}) {
    Sample s;
    EXPECT_FALSE(DecodeJSONValue(ParseFirstJSONValue(body).value(), s, Numbers::kGeneric).has_value()) << body;
  }
}

TEST(Decode, BodiesThatAreNotARecordAreErrors) {
  // Covers empty and blank input, markup, valid JSON that is not an object, truncated input and
  // malformed members.
  const char* bodies[] = {"", "   \n", "<html>oops</html>", "[1,2]", "\"text\"", "42", "{\"valid\":", "{\"a\" 1}",
                          "tru"};
  for (const char* body : bodies) {
    Sample s;
    auto status = DecodeJSON(body, s);
    ASSERT_FALSE(status.has_value()) << body;
    EXPECT_FALSE(status.error().Text().empty());
    // The error text must not carry nlohmann's own exception wording.
    EXPECT_EQ(status.error().Text().find("[json.exception"), std::string::npos);
  }
  Sample s;
  EXPECT_EQ(DecodeJSON("", s).error().Text(), "unexpected end of JSON input");
  EXPECT_EQ(DecodeJSON("[true]", s).error().Text(), "json: cannot unmarshal array into value of type Sample");
}

TEST(Decode, RefusesExcessiveNestingWithoutCrashing) {
  // A deep array is refused with a depth error rather than recursing. The accepted body nests 501
  // levels counting the outer object and the refused one 513, so the limit lies between them.
  std::string deep(200000, '[');
  Sample s;
  EXPECT_EQ(DecodeJSON(deep, s).error().Text(), "json: exceeded max depth");
  std::string raw = R"({"raw":)" + std::string(500, '[') + std::string(500, ']') + "}";
  EXPECT_TRUE(DecodeJSON(raw, s).has_value());
  const std::string too_deep = std::string(513, '[') + std::string(513, ']');
  EXPECT_EQ(DecodeJSON(too_deep, s).error().Text(), "json: exceeded max depth");
}

TEST(Decode, EncodesInDeclarationOrderAndPrintsDebugText) {
  // Encoding writes keys in declaration order and leaves <, > and & unescaped. DebugString uses
  // display names, separates fields with spaces and prints lists in brackets.
  Inner inner{.Name = "a<b>&", .Count = 2};
  EXPECT_EQ(EncodeJSON(inner), R"({"name":"a<b>&","count":2})");
  EXPECT_EQ(DebugString(inner), "{Name:a<b>& Count:2}");
  Sample s;
  s.List = {"x", "y"};
  s.Child = inner;
  const std::string debug = DebugString(s);
  EXPECT_NE(debug.find("List:[x y] Child:{Name:a<b>& Count:2}"), std::string::npos) << debug;
  // Encoding and decoding give back the same record.
  Sample back;
  // Round trip: the re-decoded record prints the same debug text as the original.
  ASSERT_TRUE(DecodeJSON(EncodeJSON(s), back).has_value());
  EXPECT_EQ(DebugString(back), debug);
}

// Random and mangled bodies: always a clean result, never a crash.
TEST(Decode, HostileInputsNeverCrash) {
  // A fixed seed makes every round reproducible when an expectation fails.
  std::mt19937 rng(20240611);
  const std::string seeds[] = {
      R"({"valid":true,"text":"x","list":["a"],"child":{"name":"n","count":1},"counts":{"a":1},"raw":[1,{"b":null}]})",
      R"({"children":[{"name":"\u00e9\ud83d\ude00"},{"count":-9223372036854775808}],"port":65535,"ratio":1e308})",
  };
  // The alphabet mixes JSON punctuation, letters of true/false/null, number characters, a control
  // byte, a byte invalid in UTF-8 and a valid two-byte sequence.
  const std::string alphabet = "{}[]\":,\\ abcnultrfe0123456789.-+eE\x01\xff\xc3\xa9";
  for (int round = 0; round < 20000; ++round) {
    std::string body = seeds[round % 2];
    // 1 to 6 edits per round, each a replacement, an erase of 1 to 4 bytes, or an insertion at a
    // random position.
    const int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits && !body.empty(); ++e) {
      const std::size_t pos = rng() % body.size();
      switch (rng() % 3) {
        case 0: body[pos] = alphabet[rng() % alphabet.size()]; break;
        case 1: body.erase(pos, 1 + rng() % 4); break;
        default: body.insert(pos, 1, alphabet[rng() % alphabet.size()]); break;
      }
    }
    // Every tenth round drops the mutated seed for up to 63 fully random bytes.
    if (round % 10 == 0) {
      body.clear();
      for (int i = 0, n = static_cast<int>(rng() % 64); i < n; ++i) body.push_back(static_cast<char>(rng()));
    }
    Sample s;
    auto status = DecodeJSON(body, s);
    // Either result is allowed; a failure must carry text, and whatever was partly filled must
    // still encode and print.
    if (!status) {
      EXPECT_FALSE(status.error().Text().empty());
    }
    (void)EncodeJSON(s);
    (void)DebugString(s);
  }
}

}  // namespace
}  // namespace brovik::utils
