// A small server-like program for the tests of the thread message layer.
//
//   message_loop_testprog STATUS_FILE [--sleep-ms N] [--wait-for PATH]
//
// It runs the server start-up, appends "ready" to STATUS_FILE, then stays in
// its "start-up" phase (sleeping N ms and/or until PATH exists), appends
// "loop", runs the message loop and appends "end <message>" with the message
// that ended it. Exit code 0 when the loop ended by a message, 1 otherwise.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/thread_messages.h"

namespace {

bool AppendLine(const char* path, const std::string& line) {
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    return false;
  }
  std::string text = line + "\n";
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (!PlatformInitServerProcess()) {
    return 1;
  }
  if (argc < 2) {
    return 1;
  }
  const char* status = argv[1];
  long sleepMs = 0;
  const char* waitFor = nullptr;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--sleep-ms") == 0) {
      sleepMs = std::strtol(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--wait-for") == 0) {
      waitFor = argv[i + 1];
    } else {
      return 1;
    }
  }
  if (!AppendLine(status, "ready")) {
    return 1;
  }
  if (sleepMs > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
  }
  // Bounded, so a test that never creates the file cannot leave it behind.
  for (int i = 0; waitFor && access(waitFor, F_OK) != 0; ++i) {
    if (i == 30000) {
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!AppendLine(status, "loop")) {
    return 1;
  }
  uint32_t ended = RunThreadMessageLoop();
  AppendLine(status, "end " + std::to_string(ended));
  return ended != 0 ? 0 : 1;
}
