// The palette and the text styles every screen uses.
#include <string>

#include "ui/ui.hpp"

namespace brovik::ui {
namespace {

// The same colour the logo is drawn in; here it is the background of a selected table row.
constexpr const char* kBrand = "#4C2EFF";
// Terminal colour 240 is shared by every border in this file: the table header's rule, the table
// frame, the plain box and the error box.
constexpr const char* kFrame = "240";

// Shared, created on first use and only read afterwards.
const style::Style& BoldStyle() {
  // A function-local static is built once, on the first call, even when first calls race.
  static const style::Style s = style::Style().Bold();
  return s;
}

const style::Style& ItalicStyle() {
  static const style::Style s = style::Style().Italic();
  return s;
}

}  // namespace

std::string Bold(std::initializer_list<std::string_view> texts) { return BoldStyle().Render(texts); }
std::string Bold(std::string_view text) { return BoldStyle().Render(text); }
std::string Italic(std::initializer_list<std::string_view> texts) { return ItalicStyle().Render(texts); }
std::string Italic(std::string_view text) { return ItalicStyle().Render(text); }

style::Style Success() { return style::Style().Bold().Foreground("93").SetString("✓"); }
style::Style Error() { return style::Style().Bold().Foreground("204").SetString("✘"); }

// Matching is exact and case-sensitive, so "OK" or "" gets the "?" symbol.
style::Style StatusSymbol(std::string_view status) {
  if (status == "ok") return Success();
  if (status == "error") return Error();
  return style::Style().Bold().SetString("?");
}

TableStyles TableStyle() {
  return {
      .header = style::Style()
                    .Padding(0, 1)
                    .Bold(false)
                    .Border(style::NormalBorder(), false, false, true, false)
                    .BorderForeground(kFrame),
      .cell = style::Style().Padding(0, 1),
      .selected = style::Style().Bold(false).Foreground("").Background(kBrand),
  };
}

style::Style TableFrameStyle() {
  return style::Style().Border(style::NormalBorder()).BorderForeground(kFrame);
}

style::Style BoxStyle() {
  return style::Style().Border(style::NormalBorder()).BorderForeground(kFrame).Padding(1, 2);
}

style::Style SuccessStyle() { return style::Style().Foreground("#2ecc71"); }
style::Style InfoStyle() { return style::Style().Foreground("#3498db").Bold(); }
style::Style EmphasizedStyle() { return style::Style().Bold(); }
style::Style WarningStyle() { return style::Style().Foreground("#f1c40f"); }
style::Style ErrorStyle() { return style::Style().Foreground("#e74c3c"); }

// The width is passed to Width() reduced by two, so ErrorBox(80) asks for 78 columns.
style::Style ErrorBox(int width) {
  return style::Style()
      .Align(style::Left)
      .Foreground("#e74c3c")
      .Background("#0F0F0F")
      .Border(style::NormalBorder())
      .BorderForeground(kFrame)
      .Padding(1, 2)
      .Width(width - 2);
}

}  // namespace brovik::ui
