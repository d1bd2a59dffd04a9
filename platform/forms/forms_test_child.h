// Test helper: runs a piece of a test in a child process that has neither
// a display nor a terminal, and captures what it writes to the standard
// error stream (where message boxes go then).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace qorv_forms_test {

// The child runs in a session of its own (no controlling terminal) with
// DISPLAY unset; its exit code is body's result (-1 when it did not exit).
inline int RunWithoutDisplay(const std::function<int()>& body, std::string& err) {
  int fds[2];
  if (pipe(fds) != 0) {
    return -1;
  }
  pid_t child = fork();
  if (child < 0) {
    return -1;
  }
  if (child == 0) {
    setsid();
    unsetenv("DISPLAY");
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    _exit(body());
  }
  close(fds[1]);
  char buffer[256];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
    err.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

}  // namespace qorv_forms_test
