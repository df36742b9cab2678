/*
 * Checks that SafeLine and SafeText turn outside text into inert printable text. Control bytes
 * become their Unicode control pictures, and C1 controls and invalid or overlong UTF-8 become the
 * replacement character. SafeLine also replaces newlines, while SafeText keeps \n and still
 * replaces \r. InvalidUtf8 gives the byte offset of the first bad sequence, or nullopt.
 */
#include <gtest/gtest.h>

#include "utils/safetext.hpp"

namespace brovik::utils {
namespace {

TEST(SafeTextTest, OutsideTextIsMadeInert) {
  struct Case {
    std::string in, line, text;
  };
  const Case cases[] = {
      {"plain Ünïcode → ok", "plain Ünïcode → ok", "plain Ünïcode → ok"},
      {"\x1b[2J\x1b]52;c;eA==\x07", "␛[2J␛]52;c;eA==␇", "␛[2J␛]52;c;eA==␇"},
      {"one\ntwo\r\n", "one␊two␍␊", "one\ntwo␍\n"},
      {"tab\there\x7f", "tab␉here␡", "tab␉here␡"},
      {std::string("nul\0end", 7), "nul␀end", "nul␀end"},
      {"csi \xc2\x9b" "2J", "csi �2J", "csi �2J"},  // C1 control in UTF-8
      {"bytes \xff\xc3", "bytes ��", "bytes ��"},      // not UTF-8, cut short
      {"overlong \xc0\xaf", "overlong ��", "overlong ��"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafeLine(c.in), c.line) << c.in;
    EXPECT_EQ(SafeText(c.in), c.text) << c.in;
    // Whatever the input, the sanitised line must itself be valid UTF-8.
    EXPECT_FALSE(InvalidUtf8(SafeLine(c.in))) << c.in;
  }
  EXPECT_EQ(InvalidUtf8("fine → ✓"), std::nullopt);
  EXPECT_EQ(InvalidUtf8("ab\xff"), 2u);
  // The accented letter takes two bytes, so the cut-short sequence starts at offset 2.
  EXPECT_EQ(InvalidUtf8("é\xe2\x82"), 2u);  // a character cut short
}

}  // namespace
}  // namespace brovik::utils
