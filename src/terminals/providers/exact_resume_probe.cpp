#include "terminals/providers/exact_resume_probe.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "terminals/providers/find_executable.h"

extern char** environ;

namespace corvanta {
namespace {

constexpr auto kProbeDeadline = std::chrono::seconds(2);
constexpr auto kPollInterval = std::chrono::milliseconds(20);

std::vector<std::string> probe_arguments(TerminalProvider provider) {
  std::string program(provider_executable(provider));
  if (provider == TerminalProvider::codex) return {program, "resume", "--help"};
  return {program, "--help"};
}

// The application's environment with PATH replaced by the desktop PATH.
std::vector<std::string> probe_environment(std::string_view search_path) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "PATH=", 5) != 0) env.emplace_back(*entry);
  }
  env.push_back("PATH=" + std::string(search_path));
  return env;
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Moves a descriptor above the standard streams, so that the child's dup2
// onto 1 and 2 can't overwrite one pipe with the other when the app runs
// with a standard stream closed.
UniqueFd above_std_streams(int fd) {
  if (fd > 2) return UniqueFd(fd);
  UniqueFd moved(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  ::close(fd);
  return moved;
}

std::optional<Pipe> open_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  Pipe pipe{above_std_streams(fds[0]), above_std_streams(fds[1])};
  if (!pipe.read.valid() || !pipe.write.valid()) return std::nullopt;
  return pipe;
}

// Everything the child left in the pipe. Non-blocking, because a grandchild
// that kept the write end open must not hold detection up.
std::string drain(const UniqueFd& fd) {
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
  std::string out;
  char buffer[16384];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return out;
    }
  }
}

// Polls the child until it exits or the deadline passes; its exit status, or
// nullopt when it had to be killed or its state could not be checked.
std::optional<int> wait_with_deadline(pid_t pid, std::chrono::steady_clock::time_point started) {
  const auto deadline = started + kProbeDeadline;
  while (true) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) {
      // Not ours to wait for any more (someone else reaped it): nothing to kill.
      return std::nullopt;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      kill_and_reap(pid);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kPollInterval,
                                                                              deadline - now));
  }
}

// What the probe looks for. Invalid UTF-8 can't make or break an ASCII
// match, so the bytes are searched as they are.
bool mentions_resume(TerminalProvider provider, const std::string& output) {
  if (provider == TerminalProvider::codex) {
    return ascii_lowercase(output).find("resume") != std::string::npos;
  }
  return output.find("--resume") != std::string::npos;
}

}  // namespace

bool probe_exact_resume(TerminalProvider provider, std::string_view search_path) {
  if (provider == TerminalProvider::kimi_code || provider == TerminalProvider::shell) return false;
  auto program = resolve_executable(provider_executable(provider), search_path);
  if (!program) return false;

  auto out = open_pipe();
  auto err = open_pipe();
  if (!out || !err) return false;
  ChildSpawn request;
  request.program = *program;
  request.argv = probe_arguments(provider);
  request.env = probe_environment(search_path);
  request.stdout_fd = out->write.get();
  request.stderr_fd = err->write.get();
  const auto started = std::chrono::steady_clock::now();
  auto spawned = spawn_child(request);
  if (!spawned) return false;
  const pid_t pid = *spawned;
  // The child has its own copies of the write ends.
  out->write.reset();
  err->write.reset();

  auto status = wait_with_deadline(pid, started);
  if (!status) return false;
  std::string output = drain(out->read) + "\n" + drain(err->read);
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return false;
  return mentions_resume(provider, output);
}

}  // namespace corvanta
