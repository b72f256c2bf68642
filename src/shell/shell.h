// The desktop shell: the main loop, the blocking worker pool, the UI server
// with its command bridge, events, questions to the UI and exit requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "shell/command.h"
#include "shell/embedded_assets.h"

namespace corvanta::shell {

/// What one peer may take of the UI server.
struct UiServerLimits {
  /// Connections served at once: browsers open about six per page, the
  /// window as many again, and each bridge connection holds one. Beyond it
  /// new connections wait in the listen backlog, holding none of our
  /// descriptors.
  std::size_t max_connections = 128;
  /// How long a connection may take over each request until one of its
  /// requests has shown the cookie or a token, so an idle stranger soon
  /// gives its slot back; and after that.
  std::chrono::milliseconds unauthenticated_timeout{5000};
  std::chrono::milliseconds request_timeout{30000};
};

struct ShellOptions {
  std::string data_dir;  // holds "ui-address", the UI's key-value store and "launchers/"
  std::size_t worker_threads = 8;
  std::span<const EmbeddedAsset> assets = embedded_assets();
  UiServerLimits limits = {};
  /// How long a browser launcher page (see open_url) stays for the browser
  /// to read: a browser that has to start first may take a while.
  std::chrono::milliseconds launcher_lifetime{120000};
};

enum class ExitKind { quit, relaunch };

class Shell {
 public:
  /// Binds the UI server on 127.0.0.1 (port chosen by the system), draws the
  /// secret, writes "{data_dir}/ui-address" (0600, replacing any earlier
  /// one) and registers the shell's own commands. Failures: "could not
  /// start the UI server: {error}", "could not write the UI address: {error}".
  static Result<std::unique_ptr<Shell>> start(ShellOptions options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  /// The one-time address written to "ui-address":
  /// "http://127.0.0.1:{port}/?token={secret}". Spent once a client uses it.
  std::string address() const;
  std::uint16_t port() const;
  /// "http://127.0.0.1:{port}": the UI's origin, which opens nothing by itself.
  std::string origin() const;
  /// A fresh one-time address, for example for the window. Any thread.
  std::string issue_address();
  /// Opens `url` in the user's other applications (shell::open_url): an
  /// http or https URL through a launcher page in "{data_dir}/launchers",
  /// removed after the launcher lifetime or when the shell ends, whichever
  /// comes first. Any thread.
  Status open_url(std::string_view url);
  /// Opens a fresh one-time address in the user's browser (open_url). Any thread.
  Status open_in_browser();

  /// Adds a command, replacing one of the same name. Any thread.
  void add_command(Command command);

  /// Sends {"event":event,"payload":payload} to every connected client.
  /// Any thread; a failure to deliver is ignored.
  void emit(std::string_view event, const Json& payload);

  /// Asks the newest connected UI client, or the one of `connection` when
  /// it is not 0, and waits for its answer: sends {"request":R,...request}
  /// (for example "kind":"confirm", "title", "message", "buttons") and
  /// returns the `result` of the client's {"response":R,"result":...}.
  /// nullopt when no such client is connected, it disconnects first, the
  /// shell shuts down, or when called on the main thread, which must keep
  /// serving the UI.
  std::optional<Json> ask_ui(const Json& request, std::uint64_t connection = 0);

  /// How many UI clients are connected right now.
  std::size_t connected_clients() const;
  /// The connections of the UI clients connected right now, oldest first.
  std::vector<std::uint64_t> client_connections() const;

  /// Sends {"request":R,...request} to every client without waiting (an
  /// information dialog, for example). Any thread.
  void notify_ui(const Json& request);

  /// Decides each exit request (SIGINT, SIGTERM, shell:exit,
  /// shell:relaunch, request_exit): true lets the exit go ahead. It runs on
  /// a thread of its own, one request at a time, so that it may ask_ui;
  /// requests made meanwhile are turned down. Without a hook every request
  /// exits. Set before run().
  void set_exit_requested_hook(std::function<bool(ExitKind)> hook);

  /// Runs on the main thread once the loop has ended, before run() returns.
  /// Set before run().
  void set_exit_hook(std::function<void(ExitKind)> hook);

  /// Asks to exit. `decided(exiting)` is called once the hook has decided,
  /// from the hook's thread. Any thread.
  void request_exit(ExitKind kind, std::function<void(bool exiting)> decided = {});

  /// Runs `task` on the main thread; false once the shell has shut down.
  bool post(std::function<void()> task);

  /// Runs `task` on the blocking worker pool.
  void run_blocking(std::function<void()> task);

  /// Serves on the calling thread, which becomes the main thread, until an
  /// exit goes ahead or stop() is called; then runs the exit hook and
  /// returns how the application should end. Call once.
  ExitKind run();

  /// Ends the main loop without asking the hook (quit). Any thread.
  void stop();

 private:
  struct Impl;
  explicit Shell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvanta::shell
