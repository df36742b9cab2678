// Running a piece of this test's own code in a forked child whose standard
// input and output are a pipe, a terminal (pseudo-terminal) or /dev/null:
// for code that looks at what its standard streams are.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace brovik::test {

enum class Stream { Null, Pipe, Terminal };

struct ChildOptions {
  Stream input = Stream::Null;
  Stream output = Stream::Pipe;
  // Size of the terminal, when a stream is one.
  int columns = 80;
  int rows = 24;
  // Variables set (or, with nullopt, removed) in the child before the body.
  std::map<std::string, std::optional<std::string>> env;
};

struct ChildResult {
  int exit_code = -1;  // exit status, or 128 + signal number
  std::string out;     // what the body wrote to standard output (raw bytes)
};

// Forks, runs body in the child, flushes standard output and exits 0.
ChildResult RunInChild(const std::function<void()>& body, const ChildOptions& options = {});

}  // namespace brovik::test
