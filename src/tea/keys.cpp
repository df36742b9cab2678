#include "tea/keys.hpp"

#include <optional>
#include <utility>

namespace brovik::tea::detail {
namespace {

constexpr char kEsc = '\x1b';

enum class Outcome { kKey, kSkip, kIncomplete };

struct Step {
  Outcome outcome = Outcome::kIncomplete;
  std::size_t length = 0;
  std::string name;  // without modifiers
  bool alt = false;
  bool ctrl = false;
  bool shift = false;
};

Step Incomplete() { return Step{}; }
Step Skip(std::size_t length) {
  Step s;
  s.outcome = Outcome::kSkip;
  s.length = length;
  return s;
}
Step Key(std::size_t length, std::string name) {
  Step s;
  s.outcome = Outcome::kKey;
  s.length = length;
  s.name = std::move(name);
  return s;
}

std::string ControlName(unsigned char b) {
  switch (b) {
    case 0x00: return "ctrl+@";
    case 0x09: return "tab";
    case 0x0d: return "enter";
    case 0x1b: return "esc";
    case 0x1c: return "ctrl+\\";
    case 0x1d: return "ctrl+]";
    case 0x1e: return "ctrl+^";
    case 0x1f: return "ctrl+_";
    case 0x7f: return "backspace";
    default: return std::string("ctrl+") + static_cast<char>('a' + b - 1);
  }
}

// The name of a "CSI <n> ~" key.
std::optional<std::string> TildeKey(int n) {
  switch (n) {
    case 1: case 7: return "home";
    case 2: return "insert";
    case 3: return "delete";
    case 4: case 8: return "end";
    case 5: return "pgup";
    case 6: return "pgdown";
    case 11: return "f1";
    case 12: return "f2";
    case 13: return "f3";
    case 14: return "f4";
    case 15: return "f5";
    case 17: return "f6";
    case 18: return "f7";
    case 19: return "f8";
    case 20: return "f9";
    case 21: return "f10";
    case 23: return "f11";
    case 24: return "f12";
    default: return std::nullopt;
  }
}

std::optional<std::string> LetterKey(char c) {
  switch (c) {
    case 'A': return "up";
    case 'B': return "down";
    case 'C': return "right";
    case 'D': return "left";
    case 'H': return "home";
    case 'F': return "end";
    case 'P': return "f1";
    case 'Q': return "f2";
    case 'R': return "f3";
    case 'S': return "f4";
    case 'Z': return "shift+tab";
    default: return std::nullopt;
  }
}

void ApplyModifier(Step& step, int modifier) {
  if (modifier < 2) return;
  const int bits = modifier - 1;
  step.shift = bits & 1;
  step.alt = bits & 2;
  step.ctrl = bits & 4;
}

// ESC [ ... : parameters, intermediates, one final byte.
Step ParseCsi(std::string_view s, std::size_t i) {
  Step step;
  std::size_t j = i + 2;
  std::vector<int> params{0};
  bool private_marker = false;
  for (;; ++j) {
    if (j >= s.size()) return Incomplete();
    if (j - i > 32) return Skip(j - i);
    const unsigned char c = s[j];
    if (c >= '0' && c <= '9') {
      params.back() = params.back() * 10 + (c - '0');
      if (params.back() > 10000) params.back() = 10000;
    } else if (c == ';') {
      params.push_back(0);
    } else if (c >= 0x3c && c <= 0x3f) {
      private_marker = true;  // "<", "=", ">", "?": replies, mouse; not keys
    } else if (c >= 0x20 && c <= 0x3f) {
      // other parameter and intermediate bytes
    } else if (c >= 0x40 && c <= 0x7e) {
      break;
    } else {
      return Skip(j - i);  // malformed: drop what came so far
    }
  }
  step.length = j - i + 1;
  if (private_marker) return Skip(step.length);
  const char final = s[j];
  std::optional<std::string> name;
  if (final == '~') {
    name = TildeKey(params[0]);
  } else {
    name = LetterKey(final);
  }
  if (!name) return Skip(step.length);
  step.outcome = Outcome::kKey;
  step.name = *name;
  if (params.size() > 1) ApplyModifier(step, params[1]);
  if (step.name == "shift+tab") step.shift = false;
  return step;
}

// ESC O <letter>: the application-mode cursor keys and F1 to F4.
Step ParseSs3(std::string_view s, std::size_t i) {
  if (i + 2 >= s.size()) return Incomplete();
  auto name = LetterKey(s[i + 2]);
  if (!name || *name == "shift+tab") return Skip(3);
  return Key(3, *name);
}

// One character (ASCII, control or UTF-8).
Step ParseChar(std::string_view s, std::size_t i, bool final) {
  const unsigned char b = s[i];
  if (b < 0x20 || b == 0x7f) return Key(1, ControlName(b));
  if (b < 0x80) return Key(1, std::string(1, static_cast<char>(b)));
  std::size_t len = 0;
  if ((b & 0xe0) == 0xc0) len = 2;
  else if ((b & 0xf0) == 0xe0) len = 3;
  else if ((b & 0xf8) == 0xf0) len = 4;
  else return Skip(1);  // stray continuation or invalid byte
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return final ? Skip(k) : Incomplete();
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return Skip(k);
  }
  return Key(len, std::string(s.substr(i, len)));
}

Step ParseOne(std::string_view s, std::size_t i, bool final) {
  if (s[i] != kEsc) return ParseChar(s, i, final);
  if (i + 1 >= s.size()) return final ? Key(1, "esc") : Incomplete();
  const char next = s[i + 1];
  if (next == '[' || next == 'O') {
    Step seq = next == '[' ? ParseCsi(s, i) : ParseSs3(s, i);
    if (seq.outcome != Outcome::kIncomplete) return seq;
    if (!final) return seq;
    // Nothing followed in time: it was Alt with "[" or "O".
    Step alt = Key(2, std::string(1, next));
    alt.alt = true;
    return alt;
  }
  // Escape, then a key: that key with Alt. Alt takes one Escape: after a
  // second one only a sequence can follow it (Esc Esc [ A is Alt+Up),
  // otherwise the two are Alt+Esc, and a third Escape starts a key of its
  // own. So a run of Escapes is one key per press or pair, never one key
  // for the whole run.
  if (next == kEsc && (i + 2 >= s.size() || (s[i + 2] != '[' && s[i + 2] != 'O'))) {
    if (i + 2 >= s.size() && !final) return Incomplete();
    Step alt_esc = Key(2, "esc");
    alt_esc.alt = true;
    return alt_esc;
  }
  Step inner = ParseOne(s, i + 1, final);
  if (inner.outcome == Outcome::kIncomplete) return inner;
  inner.length += 1;
  if (inner.outcome == Outcome::kKey) inner.alt = true;
  return inner;
}

KeyMsg ToKey(const Step& step) {
  KeyMsg key;
  key.alt = step.alt;
  if (step.alt) key.name += "alt+";
  if (step.ctrl) key.name += "ctrl+";
  if (step.shift) key.name += "shift+";
  key.name += step.name;
  return key;
}

}  // namespace

std::vector<KeyMsg> KeyParser::Feed(std::string_view bytes) {
  pending_.append(bytes);
  return Parse(false);
}

std::vector<KeyMsg> KeyParser::Flush() { return Parse(true); }

std::vector<KeyMsg> KeyParser::Parse(bool final) {
  std::vector<KeyMsg> keys;
  std::size_t i = 0;
  while (i < pending_.size()) {
    Step step = ParseOne(pending_, i, final);
    if (step.outcome == Outcome::kIncomplete) break;
    if (step.outcome == Outcome::kKey) keys.push_back(ToKey(step));
    i += step.length;
  }
  pending_.erase(0, i);
  return keys;
}

}  // namespace brovik::tea::detail
