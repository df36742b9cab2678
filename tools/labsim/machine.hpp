// The machine the SSH lab runs on: programs, files, system users and
// process trees (POSIX and /proc).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace labsim {

// Runs a program to completion; its output goes to log (or nowhere). Its
// exit status, or -1 when it could not run or ended by a signal.
int RunProgram(const std::vector<std::string>& argv, const std::string& log = "/dev/null");

// The whole file; empty when it cannot be read.
std::string ReadAll(const std::string& path);
// Writes the file whole and gives it mode; false on any failure.
bool WriteAll(const std::string& path, const std::string& text, mode_t mode);

// A system account for key logins only: no home, no login shell, and a
// password field of "*" (no password can match, yet the account is not
// "locked", which sshd without PAM would refuse). Needs root unless the
// account exists.
bool EnsureUser(const std::string& name, std::string& error);

// Every process below pid (children, their children, ...), from /proc.
std::vector<pid_t> Descendants(pid_t root);
// Waits until the process has stopped (or ended), for up to five seconds.
void AwaitStopped(pid_t pid);

}  // namespace labsim
