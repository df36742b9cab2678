// The terminal key reader (tea::detail::KeyParser): the bytes a terminal
// sends in raw mode, as they come in reads of any size.
//
// Input: one byte that sets the size of the reads (1 to 16 bytes), then the
// bytes the terminal sent.
//
// For every input: the keys do not depend on how the bytes were cut into
// reads (so no key is ever reported for a sequence that is still incomplete,
// and no byte is read twice); after the final flush nothing is pending; a
// key's Alt flag and its name agree; a run of Escapes is never read as one
// key (Alt joins one Escape to one key); and without escape sequences every
// character typed comes out as exactly one key, in order: a printable
// character as itself, a control byte under its control name.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz.hpp"
#include "tea/keys.hpp"

namespace {

using brovik::fuzz::Escaped;
using brovik::tea::KeyMsg;
using brovik::tea::detail::KeyParser;

std::string Names(const std::vector<KeyMsg>& keys) {
  std::string out;
  for (const auto& k : keys) out += "[" + Escaped(k.name) + "]";
  return out;
}

std::vector<KeyMsg> ReadInPieces(std::string_view bytes, std::size_t piece) {
  KeyParser parser;
  std::vector<KeyMsg> keys;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    for (auto& k : parser.Feed(bytes.substr(at, piece))) keys.push_back(std::move(k));
  }
  for (auto& k : parser.Flush()) keys.push_back(std::move(k));
  FUZZ_CHECK(!parser.Pending(), "bytes left pending after the flush: {}", Escaped(bytes));
  return keys;
}

// The length of a well-formed UTF-8 character at s[i] by its lead and
// continuation bytes, or 0.
std::size_t CharLength(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  if ((lead & 0xe0) == 0xc0) n = 2;
  else if ((lead & 0xf0) == 0xe0) n = 3;
  else if ((lead & 0xf8) == 0xf0) n = 4;
  else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 0;
  return n;
}

// What typing these bytes (no ESC among them) must give, one entry per
// character: the character itself, or "ctrl" for a control byte.
std::vector<std::string> Typed(std::string_view bytes) {
  std::vector<std::string> typed;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x20 || b == 0x7f) {
      typed.push_back("ctrl");
      ++i;
    } else if (b < 0x80) {
      typed.emplace_back(1, static_cast<char>(b));
      ++i;
    } else if (const std::size_t n = CharLength(bytes, i)) {
      typed.emplace_back(bytes.substr(i, n));
      i += n;
    } else {
      ++i;  // not UTF-8: no key
    }
  }
  return typed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  brovik::fuzz::Input input(data, size);
  const std::size_t piece = 1 + input.Byte() % 16;
  const std::string_view bytes = input.Rest();

  const auto whole = ReadInPieces(bytes, bytes.size() + 1);
  const auto pieces = ReadInPieces(bytes, piece);
  FUZZ_CHECK(whole == pieces, "keys depend on the size of the reads ({} bytes)\nbytes:  {}\nwhole:  {}\npieces: {}",
             piece, Escaped(bytes), Names(whole), Names(pieces));
  for (const auto& k : whole)
    FUZZ_CHECK(k.alt == k.name.starts_with("alt+"), "Alt flag and name disagree: {} alt={}\nbytes: {}",
               Escaped(k.name), k.alt, Escaped(bytes));

  // Alt joins one Escape to one key: a run of Escapes (a held or repeated
  // Esc key read in one go) is one key per press or pair.
  if (!bytes.empty() && bytes.find_first_not_of('\x1b') == std::string_view::npos) {
    FUZZ_CHECK(whole.size() * 2 >= bytes.size(), "{} Escapes read as {} keys: {}", bytes.size(), whole.size(),
               Names(whole));
  }

  if (bytes.find('\x1b') == std::string_view::npos) {
    const auto typed = Typed(bytes);
    FUZZ_CHECK(typed.size() == whole.size(), "{} characters typed, {} keys\nbytes: {}\nkeys:  {}", typed.size(),
               whole.size(), Escaped(bytes), Names(whole));
    for (std::size_t i = 0; i < typed.size(); ++i) {
      const std::string& name = whole[i].name;
      if (typed[i] == "ctrl") {
        FUZZ_CHECK(name.starts_with("ctrl+") || name == "tab" || name == "enter" || name == "backspace",
                   "control byte read as {}\nbytes: {}", Escaped(name), Escaped(bytes));
      } else {
        FUZZ_CHECK(name == typed[i], "typed {} read as {}\nbytes: {}", Escaped(typed[i]), Escaped(name),
                   Escaped(bytes));
      }
    }
  }
  return 0;
}
