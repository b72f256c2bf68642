// A shell served on a background thread and plain Beast clients that talk
// to it over loopback, as the UI would.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "common/json.h"
#include "shell/shell.h"
#include "test_support.h"

namespace corvanta::testing {

/// Assets served in place of the real UI, so tests know every byte.
std::span<const shell::EmbeddedAsset> test_assets();

/// What a page holds once it spent its one-time address: the session cookie
/// ("name=value") and the bridge key it keeps in its own storage.
struct UiCredentials {
  std::string cookie;
  std::string key;
};

/// A started shell whose main loop runs on its own thread.
class RunningShell {
 public:
  /// `configure` may change the options before the start.
  explicit RunningShell(std::string data_dir = {}, shell::UiServerLimits limits = {},
                        const std::function<void(shell::ShellOptions&)>& configure = {});
  ~RunningShell();

  shell::Shell& shell() { return *shell_; }
  const shell::Shell& shell() const { return *shell_; }
  std::uint16_t port() const { return shell_->port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
  std::string origin() const { return "http://" + host(); }
  const std::string& data_dir() const { return data_dir_; }
  /// Starts the loop on its own thread, once commands and hooks are set.
  void run();
  /// Waits for run() to return by itself (an exit that went ahead).
  std::optional<shell::ExitKind> wait_for_exit(std::chrono::milliseconds timeout);
  /// The credentials from spending the address of "ui-address" (once; later
  /// calls give the same).
  const UiCredentials& credentials() const;

 private:
  mutable std::optional<UiCredentials> credentials_;
  std::unique_ptr<TempDir> own_dir_;
  std::string data_dir_;
  std::unique_ptr<shell::Shell> shell_;
  std::thread loop_;
  std::shared_ptr<std::optional<shell::ExitKind>> outcome_;
  std::shared_ptr<std::atomic<bool>> finished_;
};

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

/// One request on a fresh connection. `headers` may replace Host.
HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const std::map<std::string, std::string>& headers = {});

/// Spends the one-time address `target` ("/?token=..."): the cookie from
/// Set-Cookie and the key from the fragment of Location; empty on refusal.
UiCredentials spend_address(std::uint16_t port, const std::string& target);

/// The running shell's credentials (RunningShell::credentials).
inline const UiCredentials& ui_credentials(const RunningShell& shell) { return shell.credentials(); }

/// The HTTP status of a refused upgrade to `target`, or 101 when it was accepted.
int ipc_upgrade_status(std::uint16_t port, const std::map<std::string, std::string>& headers,
                       const std::string& target = "/ipc");

/// "/ipc?key={key}".
std::string ipc_target(const std::string& key);

/// A connected command-bridge client with blocking calls and a read time-out.
class IpcClient {
 public:
  IpcClient(const RunningShell& shell, const UiCredentials& credentials);
  ~IpcClient();

  void send_text(const std::string& text);
  void send(const Json& frame) { send_text(json_compact(frame)); }
  /// The next frame; fails the test after the time-out.
  Json next();
  /// Sends a call and returns its reply, skipping frames that are not it.
  Json call(std::uint64_t id, const std::string& cmd, const Json& args = Json::object());
  void close();
  /// Closes the connection without the closing handshake (the shell has stopped).
  void drop();

 private:
  template <class Start>
  boost::beast::error_code run_with_deadline(Start start, std::chrono::milliseconds deadline);

  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  bool open_ = false;
};

}  // namespace corvanta::testing
