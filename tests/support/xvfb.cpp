/*
 * Runs an X server as a child process for the lifetime of one object: the constructor forks it and
 * reads its display number from a pipe, and the destructor terminates and reaps it.
 */
#include "xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvanta::testing {

std::optional<std::string> Xvfb::find() {
  for (const char* path : {"/usr/bin/Xvfb", "/usr/local/bin/Xvfb"}) {
    if (access(path, X_OK) == 0) return std::string(path);
  }
  return std::nullopt;
}

Xvfb::Xvfb(const std::string& program) {
  int fds[2];
  if (pipe(fds) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    std::string fd = std::to_string(fds[1]);
    execl(program.c_str(), program.c_str(), "-displayfd", fd.c_str(), "-nolisten", "tcp",
          "-screen", "0", "1600x1000x24", static_cast<char*>(nullptr));
    _exit(127);
  }
  // While the parent held a write end itself, a server that died would not show as end of file,
  // only as the 15-second timeout.
  close(fds[1]);
  std::string number;
  pollfd waiting{fds[0], POLLIN, 0};
  char c = 0;
  while (poll(&waiting, 1, 15000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (!number.empty()) display_ = ":" + number;
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

}  // namespace corvanta::testing
