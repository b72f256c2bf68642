#include "bench_tmux.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <vector>

extern char** environ;

namespace corvanta::bench {
namespace {

using namespace std::chrono_literals;

// Runs tmux with `args` and waits for it; errors are ignored (a server that
// is already gone is fine).
void run_tmux(const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>("tmux")};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (::posix_spawnp(&pid, "tmux", nullptr, nullptr, argv.data(), environ) != 0) return;
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

TmuxPane::~TmuxPane() { stop(); }

Status TmuxPane::start(const std::string& program, const std::string& dir) {
  static int servers = 0;
  socket_ = dir + "/tmux-" + std::to_string(++servers);
  // The client draws for the terminal it is told it runs in.
  ::setenv("TERM", "xterm-256color", 0);
  auto started = client_.start("tmux", {"-S", socket_, "-f", "/dev/null", "new-session", program,
                                        ";", "set", "-g", "status", "off"});
  if (!started) return started;
  auto ready = read_until("ready", 10s);
  if (!ready) return std::move(ready).take_error();
  return {};
}

Result<Clock::time_point> TmuxPane::read_until(std::string_view text,
                                               std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string seen;
  std::optional<Clock::time_point> first;
  char buffer[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail("tmux did not show \"" + std::string(text) + "\" in time");
    auto n = client_.read_some(buffer, sizeof buffer, left);
    if (!n) return std::move(n).take_error();
    if (*n == 0) continue;
    if (!first) first = Clock::now();
    // Only the tail can hold the start of a match that ends in this read.
    std::size_t keep = std::min(seen.size(), text.size());
    seen.erase(0, seen.size() - keep);
    seen.append(buffer, *n);
    if (seen.find(text) != std::string::npos) return *first;
  }
}

void TmuxPane::stop() {
  if (!socket_.empty()) run_tmux({"-S", socket_, "kill-server"});
  socket_.clear();
  client_.stop();
}

}  // namespace corvanta::bench
