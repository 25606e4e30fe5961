// A shell command run to its end by a test, with what it printed.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace test {

struct CommandResult {
  int status = -1;     // the exit status, -1 when it did not exit
  std::string output;  // what it wrote to standard output
};

// Runs `command` with /bin/sh; add "2>&1" to keep its errors too.
inline CommandResult RunCommand(const std::string &command) {
  CommandResult result;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.output.append(buffer, got);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Under CI a missing tool or file fails a test that a developer's machine
// skips.
inline bool InCi() {
  const char *ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

}  // namespace test
