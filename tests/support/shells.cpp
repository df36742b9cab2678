/*
 * Runs brovik's completion in real bash, fish or zsh and returns, for each query, its normalized
 * list of candidates. Bash and fish get one generated driver script that runs every query, each
 * followed by an end marker, and their output is split at the markers. Zsh runs interactively in
 * tmux: each query is typed, ^T lists the choices and writes a numbered pane title the test polls
 * for, and the screen is parsed. Each run gets a fresh temporary home or ZDOTDIR, and Complete
 * picks the runner by shell.
 */
#include "shells.hpp"

#include <algorithm>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "support.hpp"
#include "tmux.hpp"

namespace brovik::test {
namespace {

// Echoed after each query's candidates so the output can be split per query.
constexpr std::string_view kEnd = "@@end-of-candidates@@";

// Each quote becomes '\'' (close, escaped quote, reopen): it's gives 'it'\''s'.
std::string ShQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Inside fish single quotes a backslash escapes a backslash or quote, so a'b gives 'a\'b'.
std::string FishQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string Line(const CompletionQuery& query) {
  std::string line = "brovik";
  for (const auto& w : query) line += " " + w;
  return line;
}

// Makes shells that present the same set differently compare equal: empties are dropped,
// "--color=auto" becomes "auto", trailing "/" and "=" are stripped down to at least one character
// ("src/" gives "src", "--color=" gives "--color"), then the list is sorted and deduplicated.
std::vector<std::string> Normalized(std::vector<std::string> raw) {
  std::vector<std::string> out;
  for (std::string c : raw) {
    if (c.empty()) continue;
    if (c.starts_with("--") && c.find('=') != std::string::npos && c.back() != '=') c = c.substr(c.find('=') + 1);
    while (c.size() > 1 && (c.back() == '/' || c.back() == '=')) c.pop_back();
    out.push_back(c);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Output lines up to each end marker, one list per query.
std::vector<std::vector<std::string>> SplitAnswers(const std::string& out, std::size_t count,
                                                   const std::function<std::string(const std::string&)>& candidate) {
  // Each marker opens a new list, so the list after the last marker is empty and popped: "a",
  // marker, "b", marker gives [a], [b], [], then two lists.
  std::vector<std::vector<std::string>> answers(1);
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line == kEnd) {
      answers.emplace_back();
    } else {
      answers.back().push_back(candidate(line));
    }
  }
  answers.pop_back();
  if (answers.size() != count) {
    ADD_FAILURE() << "expected " << count << " answers, got " << answers.size() << ":\n" << out;
    // On a count mismatch the caller still gets count empty lists to index.
    return std::vector<std::vector<std::string>>(count);
  }
  for (auto& a : answers) a = Normalized(std::move(a));
  return answers;
}

// Interactive bash's complaints about having no terminal are no errors.
std::string Errors(const std::string& err) {
  std::istringstream lines(err);
  std::string errors;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("no job control") != std::string::npos ||
        line.find("cannot set terminal process group") != std::string::npos)
      continue;
    errors += line + "\n";
  }
  return errors;
}

// bash -ic, as a user's shell: ~/.bashrc loads bash-completion (as
// Debian's does) and the script, or bash-completion finds the installed one
// as it does on Tab.
std::vector<std::vector<std::string>> Bash(const ShellSetup& setup, const std::vector<CompletionQuery>& queries) {
  TempDir home;
  std::string rc;
  // Only kBash sources bash-completion itself; kBashPlain leaves that to the shell's own startup.
  if (setup.shell == Shell::kBash) rc += "source /usr/share/bash-completion/bash_completion\n";
  if (!setup.script.empty()) rc += "source " + ShQuote(setup.script) + "\n";
  else rc += "__load_completion brovik || echo 'no completion found for brovik' >&2\n";
  WriteFile(home / ".bashrc", rc);

  // readline splits "--flag=value" at "=" (COMP_WORDBREAKS).
  std::string driver = R"(complete_words() {
  COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}; COMPREPLY=()
  local fn; fn=$(complete -p brovik | sed -E 's/.* -F ([^ ]+) .*/\1/')
  "$fn" brovik "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
  printf '%s\n' "${COMPREPLY[@]}"
}
)";
  // complete_words sets COMP_* as readline would, finds the function that "complete -p brovik"
  // names after -F, calls it with command, current and previous word, and prints COMPREPLY one per
  // line.
  for (const auto& query : queries) {
    std::string call = "complete_words brovik";
    for (const auto& w : query) {
      const auto eq = w.find('=');
      // A dashed word with "=" becomes name, "=" and value as separate words: "--color=au" gives
      // '--color' '=' 'au', and "--out=" ends with "=" as the current word.
      if (w.starts_with("-") && eq != std::string::npos) {
        call += " " + ShQuote(w.substr(0, eq)) + " '='";
        if (eq + 1 < w.size()) call += " " + ShQuote(w.substr(eq + 1));
      } else {
        call += " " + ShQuote(w);
      }
    }
    driver += call + "\necho " + std::string(kEnd) + "\n";
  }
  RunOptions options;
  options.cwd = setup.cwd;
  options.env["HOME"] = home.Path();
  if (!setup.installed_prefix.empty()) {
    // bash-completion looks in XDG_DATA_DIRS (by default /usr/local/share
    // and /usr/share).
    options.env["PATH"] = setup.installed_prefix + "/bin:" + std::string(std::getenv("PATH"));
    options.env["XDG_DATA_DIRS"] = setup.installed_prefix + "/share:/usr/share";
  }
  // All queries run in a single bash, one after another.
  const auto r = Run({"bash", "-ic", driver}, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Errors(r.err), "");
  return SplitAnswers(r.out, queries.size(), [](const std::string& l) { return l; });
}

// fish -c with a home of its own: the script sourced, or found through
// XDG_DATA_DIRS (fish loads a command's completion once the command is on
// PATH).
std::vector<std::vector<std::string>> Fish(const ShellSetup& setup, const std::vector<CompletionQuery>& queries) {
  TempDir home;
  std::string driver;
  if (!setup.script.empty()) driver += "source " + FishQuote(setup.script) + "\n";
  // complete -C prints the completions fish would offer for that command line.
  for (const auto& query : queries) driver += "complete -C " + FishQuote(Line(query)) + "\necho " + std::string(kEnd) + "\n";
  RunOptions options;
  options.cwd = setup.cwd;
  options.env["HOME"] = home.Path();
  options.env["XDG_CONFIG_HOME"] = home / "config";
  options.env["XDG_DATA_HOME"] = home / "data";
  if (!setup.installed_prefix.empty()) {
    options.env["PATH"] = setup.installed_prefix + "/bin:" + std::string(std::getenv("PATH"));
    options.env["XDG_DATA_DIRS"] = setup.installed_prefix + "/share:/usr/share";
  }
  // Fish prints each candidate and its description separated by a tab; only the candidate is kept.
  const auto r = Run({"fish", "-c", driver}, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // "candidate<TAB>description"
  return SplitAnswers(r.out, queries.size(), [](const std::string& l) { return l.substr(0, l.find('\t')); });
}

// An interactive zsh in tmux: compinit with the script's directory (or the
// installed vendor-completions) in fpath; ^T lists the choices with
// list-choices, whose widget then sets the pane's title so the test knows
// the list is complete. False (with a test failure) when it did not start.
bool StartZsh(Tmux& tmux, const TempDir& zdotdir, const ShellSetup& setup) {
  // With a script, it is copied as _brovik into a private functions folder, the file name compinit
  // autoloads for brovik; otherwise the installed vendor-completions folder is used.
  std::string fpath = setup.installed_prefix + "/share/zsh/vendor-completions";
  if (!setup.script.empty()) {
    fpath = zdotdir / "functions";
    std::filesystem::create_directories(fpath);
    WriteFile(fpath + "/_brovik", ReadFile(setup.script));
  }
  // PS1 '%% ' shows as "% ", the prompt ZshTabLine matches; the title "ready" is written once the
  // rc file has run, and each ^T writes "listed N" with N counting up from 1.
  WriteFile(zdotdir / ".zshrc", "fpath=(" + ShQuote(fpath) + R"( $fpath)
autoload -U compinit && compinit -u -D
PS1='%% '
unsetopt beep
typeset -i listed=0
list-then-mark() { zle list-choices; print -n "\e]2;listed $((++listed))\a" >/dev/tty }
zle -N list-then-mark
bindkey '^T' list-then-mark
print -n "\e]2;ready\a"
)");
  // ZDOTDIR makes zsh read the .zshrc written above; the pane is 200 by 60.
  if (!tmux.Start("cd " + ShQuote(setup.cwd.empty() ? "." : setup.cwd) + " && exec zsh -i", 200, 60,
                  {{"ZDOTDIR", zdotdir.Path()}})) {
    ADD_FAILURE() << "tmux did not start zsh";
    return false;
  }
  if (!Eventually([&] { return tmux.Format("#{pane_title}") == "ready"; }, std::chrono::seconds(15))) {
    ADD_FAILURE() << "zsh did not get ready:\n" << tmux.Screen();
    return false;
  }
  return true;
}

// Each query is typed and its choices listed (^T).
std::vector<std::vector<std::string>> Zsh(const ShellSetup& setup, const std::vector<CompletionQuery>& queries) {
  TempDir zdotdir;
  Tmux tmux;
  std::vector<std::vector<std::string>> answers(queries.size());
  if (!StartZsh(tmux, zdotdir, setup)) return answers;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    // Clearing the line and the screen leaves the prompt with the new query on the first line and
    // only this query's list below it.
    tmux.Keys("C-u");
    tmux.Keys("C-l");
    tmux.Cmd({"send-keys", "-t", "t", "-l", "--", Line(queries[i])});
    tmux.Keys("C-t");
    // Matches the counter ^T raises, which is i + 1 after the query at index i.
    const std::string mark = "listed " + std::to_string(i + 1);
    if (!Eventually([&] { return tmux.Format("#{pane_title}") == mark; }, std::chrono::seconds(10))) {
      ADD_FAILURE() << "zsh did not list the choices for \"" << Line(queries[i]) << "\":\n" << tmux.Screen();
      return answers;
    }
    // Below the command line: "candidate  -- description" per line, or
    // candidates in columns.
    std::istringstream lines(tmux.Screen());
    std::string line;
    std::getline(lines, line);
    // A first line without "brovik" means something was printed above the prompt; the whole screen
    // is reported.
    const std::string screen_errors = line.find("brovik") == std::string::npos ? tmux.Screen() : "";
    EXPECT_EQ(screen_errors, "");
    std::vector<std::string> candidates;
    while (std::getline(lines, line)) {
      EXPECT_EQ(line.find("_brovik"), std::string::npos) << "an error of the script: " << line;
      // A line ending " --" has an empty description; the added space lets the " -- " search cut
      // it off.
      if (line.ends_with(" --")) line += " ";  // no description
      if (const auto described = line.find(" -- "); described != std::string::npos) line.resize(described);
      std::istringstream words(line);
      // What is left of the line splits into candidates at whitespace, which also covers lists in
      // columns.
      for (std::string w; words >> w;) candidates.push_back(w);
    }
    answers[i] = Normalized(std::move(candidates));
  }
  return answers;
}

}  // namespace

std::string ShellName(Shell shell) {
  switch (shell) {
    case Shell::kBash: return "bash";
    case Shell::kBashPlain: return "bash_plain";
    case Shell::kZsh: return "zsh";
    case Shell::kFish: return "fish";
  }
  // Reached only for a value outside the enum.
  return "";
}

// Types the query, waits for the prompt line to show it, presses Tab and returns the first screen
// line without "% " once it has changed. If it has not changed within 10 s, the typed line comes
// back unchanged.
std::string ZshTabLine(const ShellSetup& setup, const CompletionQuery& query) {
  TempDir zdotdir;
  Tmux tmux;
  if (!StartZsh(tmux, zdotdir, setup)) return "";
  const std::string typed = "% " + Line(query);
  tmux.Cmd({"send-keys", "-t", "t", "-l", "--", Line(query)});
  if (!Eventually([&] { return tmux.Screen().starts_with(typed); }, std::chrono::seconds(10))) {
    ADD_FAILURE() << "zsh did not show \"" << typed << "\":\n" << tmux.Screen();
    return "";
  }
  tmux.Keys("Tab");
  std::string line;
  Eventually([&] {
    const std::string screen = tmux.Screen();
    line = screen.substr(0, screen.find('\n'));
    return line != typed;
  }, std::chrono::seconds(10));
  return line.starts_with("% ") ? line.substr(2) : line;
}

// Both bash variants share one runner; a value outside the enum gives an empty result.
std::vector<std::vector<std::string>> Complete(const ShellSetup& setup, const std::vector<CompletionQuery>& queries) {
  switch (setup.shell) {
    case Shell::kBash:
    case Shell::kBashPlain: return Bash(setup, queries);
    case Shell::kZsh: return Zsh(setup, queries);
    case Shell::kFish: return Fish(setup, queries);
  }
  return {};
}

}  // namespace brovik::test
