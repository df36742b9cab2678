/*
 * Checks KeyParser, which turns raw terminal input bytes into named key messages. A table pairs
 * byte strings with the names they must yield, and ParseAll feeds each string whole and then
 * flushes, so a trailing lone Escape still counts as a key. A second test feeds sequences in
 * pieces to show the parser holds incomplete input until more arrives or Flush is called. A third
 * checks that the alt flag covers one key only.
 */
#include "tea/keys.hpp"

#include <gtest/gtest.h>

namespace brovik::tea::detail {
namespace {

std::vector<std::string> Names(const std::vector<KeyMsg>& keys) {
  std::vector<std::string> names;
  for (const auto& k : keys) names.push_back(k.name);
  return names;
}

// Flush is needed after Feed because an Escape at the end stays pending: "\x1b" alone yields "esc"
// only through Flush.
std::vector<std::string> ParseAll(std::string_view bytes) {
  KeyParser parser;
  auto keys = Names(parser.Feed(bytes));
  for (auto& k : Names(parser.Flush())) keys.push_back(k);
  return keys;
}

struct Case {
  std::string bytes;
  std::vector<std::string> names;
};

TEST(KeyParserTest, NamesKeysAsTheScreensCompareThem) {
  const std::vector<Case> cases = {
      {"q", {"q"}},
      {" ", {" "}},
      {"G", {"G"}},
      {"qq", {"q", "q"}},
      {"é→", {"é", "→"}},
      {"\r", {"enter"}},
      {"\t", {"tab"}},
      {"\x7f", {"backspace"}},
      {"\x08", {"ctrl+h"}},
      {"\x03", {"ctrl+c"}},
      {"\x04", {"ctrl+d"}},
      {"\x15", {"ctrl+u"}},
      {std::string(1, '\0'), {"ctrl+@"}},
      {"\x1b", {"esc"}},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {"up", "down", "right", "left"}},
      {"\x1bOA\x1bOD", {"up", "left"}},
      {"\x1b[5~\x1b[6~", {"pgup", "pgdown"}},
      {"\x1b[H\x1b[F\x1b[1~\x1b[4~\x1bOH", {"home", "end", "home", "end", "home"}},
      {"\x1b[2~\x1b[3~", {"insert", "delete"}},
      {"\x1b[Z", {"shift+tab"}},
      {"\x1bOP\x1b[15~\x1b[24~", {"f1", "f5", "f12"}},
      {"\x1b[1;2A\x1b[1;5D\x1b[1;3B\x1b[5;5~", {"shift+up", "ctrl+left", "alt+down", "ctrl+pgup"}},
      {"\x1bq", {"alt+q"}},
      {"\x1b ", {"alt+ "}},
      {"\x1b\x03", {"alt+ctrl+c"}},
      {"\x1b\x1b[A", {"alt+up"}},
      {"\x1b\x1b", {"alt+esc"}},
      {"\x1b\x1b\x1b", {"alt+esc", "esc"}},              // Alt takes one Escape
      {"\x1b\x1b\x1b\x1b\x1b[A", {"alt+esc", "alt+esc", "up"}},
      {"\x1b[", {"alt+["}},
      {"\x1b[?1;2c", {}},         // a terminal's reply, not a key
      {"\x1b[99~x", {"x"}},       // unknown key dropped, the next one kept
      {"\xff" "a", {"a"}},        // invalid UTF-8 dropped
  };
  for (const auto& c : cases) EXPECT_EQ(ParseAll(c.bytes), c.names) << "bytes: " << c.bytes;
}

TEST(KeyParserTest, WaitsForTheRestOfASplitSequenceOrCharacter) {
  KeyParser parser;
  EXPECT_TRUE(parser.Feed("\x1b").empty());
  EXPECT_TRUE(parser.Pending());
  EXPECT_TRUE(parser.Feed("[").empty());
  EXPECT_EQ(Names(parser.Feed("A")), std::vector<std::string>{"up"});
  EXPECT_FALSE(parser.Pending());

  // The arrow is three UTF-8 bytes; with two fed, nothing comes out until the third arrives
  // together with the q.
  EXPECT_TRUE(parser.Feed("\xe2\x86").empty());
  EXPECT_EQ(Names(parser.Feed("\x92q")), (std::vector<std::string>{"→", "q"}));

  // Nothing more came in time: a lone Escape.
  EXPECT_TRUE(parser.Feed("\x1b").empty());
  EXPECT_EQ(Names(parser.Flush()), std::vector<std::string>{"esc"});
  EXPECT_FALSE(parser.Pending());
}

TEST(KeyParserTest, MarksAltKeys) {
  KeyParser parser;
  // Escape then q gives one alt key, and the second q is plain, so the alt mark applies only to
  // the key right after the Escape.
  auto keys = parser.Feed("\x1bqq");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_TRUE(keys[0].alt);
  EXPECT_EQ(keys[0].String(), "alt+q");
  EXPECT_FALSE(keys[1].alt);
}

}  // namespace
}  // namespace brovik::tea::detail
