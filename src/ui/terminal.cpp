// Error presentation and the cursor restore at exit.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "ui/ui.hpp"
#include "utils/exec.hpp"
#include "utils/log.hpp"

namespace brovik::ui {
namespace {

constexpr int kFallbackWidth = 60;

// Columns of the terminal on standard input, or the fallback.
int TerminalWidth() {
  winsize size{};
  if (::ioctl(STDIN_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return kFallbackWidth;
  return size.ws_col;
}

void WriteStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void PrintError(const base::Error& error) {
  const style::Style box = style::Style()
                               .Border(style::RoundedBorder())
                               .BorderForeground("9")
                               .Width(TerminalWidth() - 5)
                               .Foreground("1")
                               .Padding(1, 3);
  // The text is the program's own: what it quotes of the lab service was made
  // safe for the terminal where it entered (an HTTP reply, a decoded record,
  // an SSH server's message), so its own layout (a did-you-mean's indent)
  // reaches the terminal as written.
  WriteStdout(box.Render("🚨 ERROR:\n\n" + error.Text()) + "\n\n");
}

void LogError(const base::Error& error) {
  utils::Log(style::Style().Bold().Foreground("204").Render("Error:", error.Text()));
}

void RestoreCursor() {
  utils::Log("RestoreCursor");
  // tput writes the sequence to its standard output; when ours is not a
  // terminal no cursor was hidden there, and the sequence would only end up
  // in the user's file or pipe.
  if (::isatty(STDOUT_FILENO) != 1) return;
  std::fflush(stdout);
  // Its complaints (no TERM, unknown terminal) are of no use to the user,
  // and neither is its failure. It stays in our process group: a program in
  // another group that writes to the terminal may be stopped for it.
  (void)utils::RunProcess({"tput", "cnorm"}, {.stderr_mode = utils::StderrMode::Discard,
                                              .inherit_stdout = true,
                                              .own_process_group = false});
}

}  // namespace brovik::ui
