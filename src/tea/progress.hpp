// Progress bar: filled cells for the done part, empty cells for the rest,
// and the percentage after the bar. The whole thing, percentage included,
// is `Width()` columns wide.
#pragma once

#include <string>
#include <utility>

#include "tea/tea.hpp"

namespace brovik::tea {

class Progress {
 public:
  // 40 columns; filled "█" in "#7571F9"; empty "░" in "#606060"; the
  // percentage as " %3.0f%%".
  Progress() = default;

  // Filled cells shade from one colour to the other across the filled part
  // (not across the whole bar), as "#4C2EFF" to "#AE1CFF".
  static Progress WithScaledGradient(std::string from, std::string to);

  void SetWidth(int columns) { width_ = columns; }
  int Width() const { return width_; }
  void SetFullColor(std::string color) { full_color_ = std::move(color); gradient_ = false; }
  void SetShowPercentage(bool on) { show_percentage_ = on; }

  // The bar at this fraction (0 to 1; values outside are clamped).
  std::string ViewAs(double percent) const;

 private:
  int width_ = 40;
  std::string full_ = "█";
  std::string empty_ = "░";
  std::string full_color_ = "#7571F9";
  std::string empty_color_ = "#606060";
  bool gradient_ = false;
  std::string gradient_from_;
  std::string gradient_to_;
  bool show_percentage_ = true;
};

}  // namespace brovik::tea
