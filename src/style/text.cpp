// Measuring, cutting, wrapping and joining terminal texts.
#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "style/internal.hpp"
#include "style/scan.hpp"
#include "style/style.hpp"

namespace brovik::style {
namespace detail {
namespace {

// One wrapped line being built, and the word (with the blanks before it)
// waiting to go on it.
class LineWrapper {
 public:
  // Completed lines are pushed onto out, which the caller owns and must keep alive while the
  // wrapper is in use; width is the column limit for every line.
  LineWrapper(int width, std::vector<std::string>& out) : width_(width), out_(out) {}

  // Escape sequences travel with the pending word, so styling moves to a new line together with
  // the text it precedes.
  void Escape(std::string_view seq) { word_ += seq; }

  void Cluster(std::string_view cluster, int w) {
    // Only a plain blank is a break point; any other cluster, tabs included, is part of a word. A
    // blank ends the pending word first, so blanks collect between words.
    if (cluster == " ") {
      FlushWord();
      space_ += ' ';
      ++space_w_;
    } else {
      word_ += cluster;
      word_w_ += w;
    }
  }

  // Called at each line break and once at the end, so every input line, even an empty one, yields
  // at least one output line.
  void Finish() {
    FlushWord();
    if (space_w_ > 0 && line_w_ + space_w_ <= width_) line_ += space_;  // trailing blanks that fit
    out_.push_back(std::move(line_));
    line_.clear();
    line_w_ = 0;
    space_.clear();
    space_w_ = 0;
  }

 private:
  void EmitLine() {
    out_.push_back(std::move(line_));
    line_.clear();
    line_w_ = 0;
  }

  void FlushWord() {
    // With no word pending (two blanks in a row, or blanks at the start), the blanks stay in
    // space_ and build up until a word or Finish uses them.
    if (word_.empty()) return;
    if (word_w_ == 0) {
      // Only escape sequences: they stay where they are; the blanks before
      // them only if they fit.
      if (line_w_ + space_w_ <= width_) line_ += space_, line_w_ += space_w_;
      line_ += word_;
    } else if (line_w_ + space_w_ + word_w_ <= width_) {
      line_ += space_;
      line_ += word_;
      line_w_ += space_w_ + word_w_;
    } else {
      // The word starts a new line; the blanks before it go.
      if (line_w_ > 0) EmitLine();
      // Example with width 3 and the 7-column word abcdefg: abc and def are emitted as full lines,
      // and g stays on the current line, so the next word can still join it.
      while (word_w_ > width_ && BreakWord()) {
      }
      line_ += word_;
      line_w_ += word_w_;
    }
    word_.clear();
    word_w_ = 0;
    space_.clear();
    space_w_ = 0;
  }

  // Moves as much of the word as fits (at least one character) onto the
  // current line and emits it. False when that would be the whole word (a
  // character wider than the width), which then stays as it is.
  bool BreakWord() {
    std::string head, rest;
    int head_w = 0;
    bool full = false;
    // Escapes before the cut stay with the head and later ones go with the rest, so each sequence
    // stays next to the text it came before.
    Scan(
        word_, [&](std::string_view seq) { (full ? rest : head) += seq; },
        [&](std::string_view cluster, int w) {
          if (!full && (head_w + w <= width_ || head_w == 0)) {
            head += cluster;
            head_w += w;
          } else {
            full = true;
            rest += cluster;
          }
        });
    if (head_w == word_w_) return false;
    line_ += head;
    line_w_ += head_w;
    EmitLine();
    word_ = std::move(rest);
    word_w_ -= head_w;
    return true;
  }

  const int width_;
  std::vector<std::string>& out_;
  std::string line_;
  int line_w_ = 0;
  std::string space_;
  int space_w_ = 0;
  std::string word_;
  int word_w_ = 0;
};

}  // namespace

// Splits on every '\n' and keeps empty pieces, so "" gives one empty line and "a\n" gives "a" and
// ""; JoinLines reverses it exactly.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      return lines;
    }
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string JoinLines(const std::vector<std::string>& lines) {
  // One byte per line covers the separators, with one to spare.
  std::size_t size = lines.size();
  for (const auto& l : lines) size += l.size();
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::vector<std::string> WrapLines(std::string_view text, int width) {
  std::vector<std::string> out;
  LineWrapper wrapper(width, out);
  Scan(
      text, [&](std::string_view seq) { wrapper.Escape(seq); },
      [&](std::string_view cluster, int w) {
        // Scan passes a line break as a cluster; here it ends the wrapped line instead of becoming
        // part of a word.
        if (cluster == "\n")
          wrapper.Finish();
        else
          wrapper.Cluster(cluster, w);
      });
  // The last Finish flushes the final word, so a text ending in a line break ends with an empty
  // line, as SplitLines gives.
  wrapper.Finish();
  return out;
}

void CarryStylingAcrossLines(std::vector<std::string>& lines) {
  std::string open;  // the SGR sequences in effect, in order
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string& line = lines[i];
    // Taken before the scan, so the prefix is the state at the line's start; inserting it only
    // after the scan keeps the scanned positions valid and keeps the carried sequences from being
    // counted twice.
    const std::string carried = open;
    for (std::size_t p = line.find('\x1b'); p != std::string::npos; p = line.find('\x1b', p)) {
      const std::size_t len = EscapeLength(line, p);
      const std::string_view seq(line.data() + p, len);
      if (IsSgrReset(seq))
        open.clear();
      else if (IsSgr(seq))
        open += seq;
      p += len;
    }
    if (!carried.empty()) line.insert(0, carried);
    // The last line gets no reset: anything still open there was left open by the input itself.
    if (!open.empty() && i + 1 < lines.size()) line += kReset;
  }
}

}  // namespace detail

int Width(std::string_view text) {
  int widest = 0;
  int current = 0;
  // Printable ASCII is one column a byte: no need to look for clusters.
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c >= 0x20 && c < 0x7f) || c == '\n'; })) {
    for (char c : text) {
      if (c == '\n') {
        widest = std::max(widest, current);
        current = 0;
      } else {
        ++current;
      }
    }
    return std::max(widest, current);
  }
  // Escape sequences go to an empty callback, so they add no width.
  detail::Scan(
      text, [](std::string_view) {},
      [&](std::string_view cluster, int w) {
        if (cluster == "\n") {
          widest = std::max(widest, current);
          current = 0;
        } else {
          current += w;
        }
      });
  return std::max(widest, current);
}

int Height(std::string_view text) {
  // An empty text is one line; a trailing line break adds an empty line.
  return 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

std::string Truncate(std::string_view text, int width, std::string_view tail) {
  if (width < 0) width = 0;
  const int tail_w = Width(tail);
  // A tail wider than the whole width is dropped so the result stays within the width; limit is
  // what remains for the line's own text.
  if (tail_w > width) tail = {};
  const int limit = width - (tail.empty() ? 0 : tail_w);

  std::string out;
  out.reserve(text.size());
  int used = 0;
  bool cut = false;
  auto finish_line = [&] {
    used = 0;
    cut = false;
  };
  // Line by line; a line that fits is copied as it is.
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    const std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // A line that fits is copied untouched, with no tail. Example: width 5 with tail "..": limit
    // is 3, so "abcdefgh" becomes "abc.." while "abcde" stays as it is.
    if (Width(line) <= width) {
      out += line;
    } else {
      detail::Scan(
          line, [&](std::string_view seq) { out += seq; },
          [&](std::string_view cluster, int w) {
            // Once a line is cut, later clusters are dropped, but escapes still arrive through the
            // other callback. The tail is added once, at the first cluster that does not fit.
            if (cut) return;
            if (used + w <= limit) {
              out += cluster;
              used += w;
            } else {
              cut = true;
              out += tail;
            }
          });
      // used and cut are per line, so each line starts with the full limit.
      finish_line();
    }
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

std::string Wrap(std::string_view text, int width) {
  if (width <= 0) return std::string(text);
  // Example: width 5 on "ab cd ef" gives "ab cd" and "ef"; the blank at the break is dropped.
  std::vector<std::string> lines = detail::WrapLines(text, width);
  detail::CarryStylingAcrossLines(lines);
  return detail::JoinLines(lines);
}

std::string Strip(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t esc = text.find('\x1b', i);
    if (esc == std::string_view::npos) {
      out += text.substr(i);
      break;
    }
    out += text.substr(i, esc - i);
    // Skips the whole sequence as EscapeLength measures it; the text between sequences is copied
    // in runs.
    i = esc + detail::EscapeLength(text, esc);
  }
  return out;
}

namespace {

// A zero or negative count gives no blanks, so callers can pass a difference without checking its
// sign.
std::string Blanks(int n) { return n > 0 ? std::string(static_cast<std::size_t>(n), ' ') : ""; }

std::string JoinHorizontalViews(Position position, const std::vector<std::string_view>& blocks) {
  if (blocks.empty()) return {};
  // A single block is returned as it is, with no filling.
  if (blocks.size() == 1) return std::string(blocks[0]);
  std::vector<std::vector<std::string>> lines;
  std::vector<int> widths;
  std::size_t height = 0;
  for (std::string_view block : blocks) {
    lines.push_back(detail::SplitLines(block));
    widths.push_back(Width(block));
    height = std::max(height, lines.back().size());
  }
  const double p = std::clamp(position, 0.0, 1.0);
  for (auto& block : lines) {
    const std::size_t extra = height - block.size();
    // The number of blank lines above is floor(extra * p), and resize adds the rest below.
    // Example: heights 5 and 2 at Center give extra 3, so one line goes above and two below.
    const auto above = static_cast<std::size_t>(std::floor(static_cast<double>(extra) * p));
    block.insert(block.begin(), above, std::string());
    block.resize(height);
  }
  std::vector<std::string> out(height);
  for (std::size_t row = 0; row < height; ++row)
    for (std::size_t b = 0; b < lines.size(); ++b) {
      const std::string& line = lines[b][row];
      out[row] += line;
      // Each line is filled to its own block's widest line, so the next block starts at the same
      // column on every row; added blank lines become all blanks.
      out[row] += Blanks(widths[b] - Width(line));
    }
  return detail::JoinLines(out);
}

std::string JoinVerticalViews(Position position, const std::vector<std::string_view>& blocks) {
  if (blocks.empty()) return {};
  if (blocks.size() == 1) return std::string(blocks[0]);
  std::vector<std::string> lines;
  for (std::string_view block : blocks) {
    auto more = detail::SplitLines(block);
    lines.insert(lines.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  std::vector<int> widths;
  int widest = 0;
  for (const auto& line : lines) {
    widths.push_back(Width(line));
    widest = std::max(widest, widths.back());
  }
  const double p = std::clamp(position, 0.0, 1.0);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const int extra = widest - widths[i];
    if (extra == 0) continue;
    // Example: widest 9 and a line of width 4 at Center give extra 5: two blanks before and three
    // after.
    const int before = static_cast<int>(std::floor(extra * p));
    lines[i] = Blanks(before) + lines[i] + Blanks(extra - before);
  }
  return detail::JoinLines(lines);
}

// The views point into the caller's strings, which stay alive for the join call that uses them.
std::vector<std::string_view> Views(const std::vector<std::string>& blocks) {
  return {blocks.begin(), blocks.end()};
}

}  // namespace

std::string JoinHorizontal(Position position, std::initializer_list<std::string_view> blocks) {
  // The list's views are copied into a vector so both overloads share one implementation.
  return JoinHorizontalViews(position, std::vector<std::string_view>(blocks));
}

std::string JoinHorizontal(Position position, const std::vector<std::string>& blocks) {
  return JoinHorizontalViews(position, Views(blocks));
}

std::string JoinVertical(Position position, std::initializer_list<std::string_view> blocks) {
  return JoinVerticalViews(position, std::vector<std::string_view>(blocks));
}

std::string JoinVertical(Position position, const std::vector<std::string>& blocks) {
  return JoinVerticalViews(position, Views(blocks));
}

}  // namespace brovik::style
