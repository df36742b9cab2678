// Inline rendering: works out the bytes that turn what the terminal shows
// into the next view. Pure (no I/O), so the program decides when to write.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brovik::tea::detail {

class Renderer {
 public:
  explicit Renderer(bool terminal) : terminal_(terminal) {}

  // The terminal's size; 0 when unknown (nothing is cut). A change repaints
  // everything at the next frame.
  void Resize(int width, int height);
  // Text to print permanently above the view at the next frame.
  void Print(std::string text);

  // Bytes that hide the cursor (empty when not a terminal).
  std::string Start() const;
  // Bytes that bring the screen to this view: only the changed lines, and
  // nothing at all when nothing changed. Not a terminal: only printed text.
  std::string Frame(std::string_view view);
  // Bytes for the end: the whole view (not only the lines that fit), the
  // cursor on a fresh line below it and visible again. Not a terminal: the
  // view printed once.
  std::string Finish(std::string_view view);
  // Bytes that leave the terminal usable when the process ends abruptly.
  std::string Abandon() const;

 private:
  std::vector<std::string> Lines(std::string_view view, bool clip) const;
  std::string MoveToTop() const;
  std::string TakePrinted();

  const bool terminal_;
  int width_ = 0;
  int height_ = 0;
  bool repaint_ = false;
  std::string last_view_;
  bool drawn_ = false;
  std::vector<std::string> shown_;  // lines on the screen, as cut
  std::vector<std::string> printed_;
};

}  // namespace brovik::tea::detail
