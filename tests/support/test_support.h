// Shared helpers for tests: temporary directories, running the real
// executable, and waiting on conditions with deadlines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace corvanta::testing {

/// A fresh directory under $TMPDIR, removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const std::string& contents);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

/// The built executable.
std::string corvanta_executable();

/// A connection to 127.0.0.1:`port` (a failed connect fails the test) whose
/// reads time out after 10 s, so a server that never answers fails the test
/// instead of hanging it.
UniqueFd connect_loopback(std::uint16_t port);

/// The root of the source tree.
std::string source_dir();

/// tests/fixtures/agents in the source tree.
std::string fake_agents_dir();

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal or timed out
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::map<std::string, std::optional<std::string>> env;  // nullopt unsets
  std::optional<std::string> stdin_data;                  // nullopt: /dev/null
  std::chrono::milliseconds timeout{20000};
  std::string cwd;
};

/// Runs `argv` to completion (killing it at the timeout) and captures its
/// output. The environment is the test's own with `options.env` applied.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

/// A child left running in the background with its output in files.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
  ~BackgroundProcess();  // SIGKILL and reap if still running
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  void signal(int sig);
  /// Waits for the exit; nullopt at the deadline.
  std::optional<ProcessResult> wait(std::chrono::milliseconds timeout);

 private:
  TempDir files_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

/// Polls `condition` every 10 ms until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace corvanta::testing
