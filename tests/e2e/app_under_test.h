// The real executable started as the windowed application in a temporary
// home, without a display, with desktop terminals on and the fake agents
// first on PATH; reached over its UI server as the UI would reach it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipc_client.h"
#include "test_support.h"

namespace corvanta::e2e {

struct AppOptions {
  /// The home directory; empty gives a temporary one owned by the app.
  std::string home;
  /// Set (or, with nullopt, unset) on top of the fixture's environment.
  std::map<std::string, std::optional<std::string>> env;
};

class AppUnderTest {
 public:
  /// Starts the app, waits for its UI address and spends it for the cookie
  /// and the page key, as the browser would; throws when it
  /// does not come up.
  explicit AppUnderTest(AppOptions options = {});
  /// Stops the app (see stop()) if it still runs.
  ~AppUnderTest();
  AppUnderTest(const AppUnderTest&) = delete;
  AppUnderTest& operator=(const AppUnderTest&) = delete;

  /// "{home}/data/com.corvanta.desktop.beta".
  static std::string data_dir_of(const std::string& home);
  const std::string& home() const { return home_; }
  std::string data_dir() const { return data_dir_of(home_); }
  std::uint16_t port() const { return port_; }
  /// "name=value" of the UI session cookie.
  const std::string& cookie() const { return cookie_; }
  /// The page key the bridge asks for besides the cookie.
  const std::string& key() const { return key_; }
  pid_t pid() const { return process_->pid(); }
  std::string err() const { return process_->err(); }

  /// The process IDs of the fake agents started so far, oldest first.
  std::vector<pid_t> agent_pids() const;

  /// A new bridge client with the session cookie and the page key.
  std::unique_ptr<IpcClient> connect() const;

  void signal(int sig) { process_->signal(sig); }
  /// Waits for the process to end; nullopt at the deadline.
  std::optional<testing::ProcessResult> wait_exit(std::chrono::milliseconds timeout);
  /// Asks the app to quit with SIGTERM and waits for the exit. With no UI
  /// connected, the quit guard keeps running terminals and asks for the
  /// request again; the second SIGTERM gives that consent. Connected
  /// clients must be closed first, or the app waits for their answer.
  testing::ProcessResult stop();

 private:
  std::unique_ptr<testing::TempDir> own_home_;
  std::string home_;
  std::unique_ptr<testing::BackgroundProcess> process_;
  std::optional<testing::ProcessResult> exited_;
  std::uint16_t port_ = 0;
  std::string cookie_;
  std::string key_;
};

/// True while a process with this ID runs (a zombie has ended).
bool process_alive(pid_t pid);

}  // namespace corvanta::e2e
