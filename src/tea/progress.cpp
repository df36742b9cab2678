/*
 * Draws a progress bar of width_ columns: coloured filled cells, empty cells as one styled run,
 * then the optional percentage text, whose width is taken out of the bar. With a gradient whose
 * two ends both parse as RGB, each filled cell gets a colour interpolated across the filled part.
 */
#include "tea/progress.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "style/style.hpp"

namespace brovik::tea {
namespace {

// The colour a fraction p of the way from a to b (both true colours).
std::string Blend(const style::Color& a, const style::Color& b, double p) {
  // Each channel is interpolated linearly and rounded. From 0x4C to 0xAE at p = 0.5: 76 + 98 × 0.5
  // = 125, which is 0x7D.
  auto mix = [p](int x, int y) { return static_cast<int>(std::lround(x + (y - x) * p)); };
  return fmt::format("#{:02X}{:02X}{:02X}", mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b));
}

}  // namespace

Progress Progress::WithScaledGradient(std::string from, std::string to) {
  Progress p;
  p.gradient_ = true;
  p.gradient_from_ = std::move(from);
  p.gradient_to_ = std::move(to);
  return p;
}

std::string Progress::ViewAs(double percent) const {
  if (!(percent >= 0)) percent = 0;  // also NaN
  percent = std::min(percent, 1.0);
  std::string text;
  if (show_percentage_) text = fmt::format(" {:3.0f}%", percent * 100);
  // At width 40 the text for 0.5 is a space, " 50" and "%", 5 columns, leaving a bar of 35. The
  // filled count is lround(17.5) = 18.
  const int bar = std::max(0, width_ - style::Width(text));
  const int filled = std::clamp(static_cast<int>(std::lround(bar * percent)), 0, bar);

  std::string out;
  const style::Color from = style::Color::Parse(gradient_from_);
  const style::Color to = style::Color::Parse(gradient_to_);
  // If either end is not RGB, every filled cell uses gradient_from_ unchanged.
  const bool blend = gradient_ && from.kind == style::Color::Kind::RGB && to.kind == style::Color::Kind::RGB;
  for (int i = 0; i < filled; ++i) {
    std::string color = full_color_;
    if (blend) {
      // The position runs from 0 at the first filled cell to 1 at the last; a single filled cell
      // takes the midpoint colour.
      const double p = filled == 1 ? 0.5 : static_cast<double>(i) / (filled - 1);
      color = Blend(from, to, p);
    } else if (gradient_) {
      color = gradient_from_;
    }
    out += style::Style().Foreground(color).Render(full_);
  }
  if (bar > filled) {
    std::string rest;
    for (int i = filled; i < bar; ++i) rest += empty_;
    out += style::Style().Foreground(empty_color_).Render(rest);
  }
  return out + text;
}

}  // namespace brovik::tea
