// The manual page generated from the command tree: the same commands, texts
// and flags as the help output, in roff with the man macros.
#include <algorithm>
#include <cctype>
#include <cstdint>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/cli.hpp"

namespace brovik::cli {
namespace {

// Decodes one UTF-8 character at s[i] (advancing i); a byte that starts no
// well-formed character stands for itself.
char32_t NextCodePoint(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || i + static_cast<std::size_t>(length) > s.size()) {
    ++i;
    return lead;
  }
  char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
  for (int k = 1; k < length; ++k) {
    if ((byte(i + static_cast<std::size_t>(k)) & 0xC0) != 0x80) {
      ++i;
      return lead;
    }
    cp = (cp << 6) | (byte(i + static_cast<std::size_t>(k)) & 0x3F);
  }
  i += static_cast<std::size_t>(length);
  return cp;
}

// Text made safe for roff: backslashes, hyphen-minus signs (which would
// print as hyphens) and quotes escaped, anything outside ASCII as a named
// Unicode character, control characters dropped. A line may not start with
// a control character ("." or "'").
std::string Roff(std::string_view text) {
  std::string out;
  bool line_start = true;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = NextCodePoint(text, i);
    if (line_start && (cp == '.' || cp == '\'')) out += "\\&";
    line_start = cp == '\n';
    switch (cp) {
      case '\\': out += "\\e"; break;
      case '-': out += "\\-"; break;
      case '\'': out += "\\(aq"; break;
      case '"': out += "\\(dq"; break;
      case '`': out += "\\(ga"; break;
      case '~': out += "\\(ti"; break;
      case '^': out += "\\(ha"; break;
      case '\n': out += '\n'; break;
      default:
        if (cp >= 0x80) out += fmt::format("\\[u{:04X}]", static_cast<std::uint32_t>(cp));
        else if (cp >= 0x20 && cp != 0x7F) out += static_cast<char>(cp);
    }
  }
  return out;
}

// Paragraphs of a help text: blank lines separate them, other line breaks
// are kept as breaks.
std::string Paragraphs(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  bool pending_paragraph = false;
  const std::string_view trimmed = base::Trim(text);
  while (start <= trimmed.size()) {
    auto end = trimmed.find('\n', start);
    if (end == std::string_view::npos) end = trimmed.size();
    const std::string_view line = base::TrimRight(trimmed.substr(start, end - start));
    if (line.empty()) {
      pending_paragraph = !out.empty();
    } else {
      if (pending_paragraph) out += ".PP\n";
      else if (!out.empty()) out += ".br\n";
      pending_paragraph = false;
      out += Roff(line) + "\n";
    }
    start = end + 1;
  }
  return out;
}

std::string FlagEntry(const Flag& f) {
  std::string term = f.shorthand ? fmt::format("\\fB\\-{}\\fR, \\fB\\-\\-{}\\fR", f.shorthand, Roff(f.name))
                                 : fmt::format("\\fB\\-\\-{}\\fR", Roff(f.name));
  if (f.TakesValue()) term += " \\fI" + Roff(f.type) + "\\fR";
  std::string text = Roff(f.help + f.DefaultNote());
  if (f.completion.kind == Completion::Kind::kChoices) {
    std::string values;
    for (const auto& v : f.completion.words) values += (values.empty() ? "" : ", ") + Roff(v);
    text += (f.completion.list ? "\n.br\nOne or more of, separated by commas: " : "\n.br\nOne of: ") + values + ".";
  }
  return ".TP\n" + term + "\n" + text + "\n";
}

std::string FlagList(const Command& c) {
  std::string out;
  for (const Flag* f : c.SortedFlags()) out += FlagEntry(*f);
  return out;
}

// One command's entry under COMMANDS, then its listed sub-commands.
void CommandEntry(const Command& c, std::string& out) {
  std::string heading;
  if (c.Runnable()) heading = c.UseLine();
  else heading = c.CommandPath() + " [command]";
  out += ".SS \"" + Roff(heading) + "\"\n";
  const std::string& text = c.long_description.empty() ? c.short_description : c.long_description;
  if (!text.empty()) out += Paragraphs(text);
  if (!c.aliases.empty()) {
    std::string aliases;
    for (const auto& a : c.aliases) aliases += (aliases.empty() ? "" : ", ") + ("\\fB" + Roff(a) + "\\fR");
    out += ".PP\nAliases: " + aliases + ".\n";
  }
  if (!c.example.empty()) {
    // Examples are indented for the help output; the page indents them itself.
    out += ".PP\nExample:\n.PP\n.RS 4\n.EX\n";
    const std::string_view example = base::TrimRight(c.example);
    for (std::size_t start = 0; start <= example.size();) {
      auto end = example.find('\n', start);
      if (end == std::string_view::npos) end = example.size();
      out += Roff(base::Trim(example.substr(start, end - start), " ")) + "\n";
      start = end + 1;
    }
    out += ".EE\n.RE\n";
  }
  if (!c.Flags().empty()) out += ".PP\nFlags:\n.RS 4\n" + FlagList(c) + ".RE\n";
  for (const Command* child : c.SortedCommands())
    if (child->Listed()) CommandEntry(*child, out);
}

}  // namespace

std::string ManPageRoff(const Command& root, const ManPage& page) {
  const std::string name = root.Name();
  std::string upper = name;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string out = fmt::format(".\\\" Generated by \"{} manual\" from the program's command tree.\n", Roff(name));
  // Flag names and platform keys must not be hyphenated (HY for the
  // macros, which turn hyphenation on again), nor lines stretched to the
  // margin around them.
  out += ".nr HY 0\n";
  out += fmt::format(".TH {} 1 \"{}\" \"{}\" \"{}\"\n", Roff(upper), Roff(page.date), Roff(page.source),
                     Roff(page.manual));
  out += ".nh\n.ad l\n";
  out += ".SH NAME\n" + Roff(name) + " \\- " + Roff(page.summary) + "\n";

  out += ".SH SYNOPSIS\n";
  out += ".B " + Roff(name) + "\n.RI [ flags ]\n";
  out += ".br\n.B " + Roff(name) + "\n.I command\n.RI [ flags ]\n.RI [ arguments ]\n";

  out += ".SH DESCRIPTION\n";
  out += Paragraphs(root.long_description.empty() ? root.short_description : root.long_description);
  for (const auto& paragraph : page.description) out += ".PP\n" + Paragraphs(paragraph);

  if (!root.Flags().empty()) out += ".SH OPTIONS\n" + FlagList(root);

  out += ".SH COMMANDS\n";
  for (const Command* child : root.SortedCommands())
    if (child->Listed()) CommandEntry(*child, out);

  for (const auto& section : page.sections) {
    out += ".SH " + Roff(section.title) + "\n";
    if (!section.intro.empty()) out += Paragraphs(section.intro);
    for (const auto& [term, text] : section.items) out += ".TP\n.B " + Roff(term) + "\n" + Paragraphs(text);
  }
  return out;
}

}  // namespace brovik::cli
