/*
 * Ties together one main loop, a worker pool, a single exit thread and the bridge to the UI
 * clients. start() binds the port, sets up serving, writes the address file and registers the
 * commands, but handlers on the loop wait until run() is called. An exit request passes to the
 * exit thread, where the hook decides, and then back to the loop, which records the outcome and
 * stops. Other threads reach the loop through a LoopGuard, which is closed before the loop is
 * destroyed.
 */
#include "shell/shell.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <csignal>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/diagnostics.h"
#include "common/file_write.h"
#include "shell/bridge.h"
#include "shell/browser_launcher.h"
#include "shell/content_security_policy.h"
#include "shell/secret_store.h"
#include "shell/shell_commands.h"
#include "shell/ui_server.h"
#include "shell/ui_store.h"
#include "shell/url_opener.h"

namespace corvanta::shell {

using namespace detail;

struct Shell::Impl {
  // A pool of zero threads would never run a task, so 0 becomes 1. signals is built from ioc and
  // therefore has to be declared after it.
  explicit Impl(std::size_t worker_threads)
      : guard(std::make_shared<LoopGuard>()),
        pool(worker_threads == 0 ? 1 : worker_threads),
        exit_thread(1),
        signals(ioc, SIGINT, SIGTERM) {}

  ~Impl() {
    // The order matters. Closing the bridge first releases an exit hook still waiting for a UI
    // answer, which the join of exit_thread would otherwise wait on. Both joins must finish while
    // the members are alive, since the tasks use this Impl through a raw pointer.
    bridge->close();
    guard->close();
    exit_thread.join();
    // Drops tasks that have not started; the join then waits for the running ones.
    pool.stop();
    pool.join();
    if (!address_file.empty()) {
      // Remove the address only while it is still ours.
      std::string current;
      if (read_file(address_file, &current) == 0 && current == address + "\n") {
        ::unlink(address_file.c_str());
      }
    }
    // What they forward to is worthless once this server is gone, or is
    // another start's business; the pages need not linger.
    if (!launcher_folder.empty()) remove_launchers(launcher_folder);
  }

  // Destroyed last: sessions and timers die with it.
  net::io_context ioc;
  std::shared_ptr<LoopGuard> guard;
  std::shared_ptr<Bridge> bridge;
  net::thread_pool pool;
  net::thread_pool exit_thread;
  net::signal_set signals;

  std::shared_ptr<UiAccess> access;
  std::uint16_t port = 0;
  std::string data_dir;
  std::string address;
  std::string launcher_folder;
  std::chrono::milliseconds launcher_lifetime{0};
  std::string address_file;
  std::function<bool(ExitKind)> exit_requested_hook;
  std::function<void(ExitKind)> exit_hook;
  // Set by the first request and cleared only when the hook refuses, so once an exit goes ahead
  // later requests are turned down.
  std::atomic<bool> exit_pending{false};
  // Written on the loop and read by run() after the loop has ended, so it needs no lock. stop()
  // leaves it as it is.
  ExitKind outcome = ExitKind::quit;
  bool ran = false;
};

namespace {

// "{port} {page key}" of the previous start, so that its pages can get
// back in (UiAccess, "/reenter"). Private like "ui-address".
struct PreviousStart {
  std::uint16_t port = 0;
  std::string key;
};

// Returns port 0 and an empty key for a missing or malformed file. For "8123 abc\n" the space is
// at 4 and the size is 9, so the key is the 9 - 4 - 2 = 3 characters from index 5. A port such as
// 70000 overflows uint16_t and is rejected.
PreviousStart read_previous_start(const std::string& path) {
  std::string text;
  if (read_file(path, &text) != 0) return {};
  auto space = text.find(' ');
  if (space == std::string::npos || text.empty() || text.back() != '\n') return {};
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + space, port);
  if (ec != std::errc() || end != text.data() + space || port == 0) return {};
  return {port, text.substr(space + 1, text.size() - space - 2)};
}

// An async_wait delivers one signal only, so the handler arms the next wait itself; a cancelled
// wait ends the chain. Both references must stay valid as long as the loop can run handlers.
void watch_signals(net::signal_set& signals, Shell& shell) {
  signals.async_wait([&signals, &shell](const beast::error_code& ec, int) {
    if (ec) return;
    shell.request_exit(ExitKind::quit);
    watch_signals(signals, shell);
  });
}

}  // namespace

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Shell::~Shell() = default;

Result<std::unique_ptr<Shell>> Shell::start(ShellOptions options) {
  auto impl = std::make_unique<Impl>(options.worker_threads);
  Impl* raw = impl.get();
  // Set before the first return, because ~Impl closes the bridge without a null check. The hooks
  // keep the raw pointer, which stays valid when ownership moves to the Shell.
  impl->bridge = std::make_shared<Bridge>(Bridge::Hooks{
      [raw](std::function<void()> task) { net::post(raw->pool, std::move(task)); },
      [raw] { return raw->ioc.get_executor().running_in_this_thread(); },
  });

  // The previous start's port first, so that pages left open find this one.
  const std::string previous_file = options.data_dir + "/ui-reentry";
  const PreviousStart previous = read_previous_start(previous_file);
  std::uint16_t port = 0;
  auto listener = bind_loopback_listener(previous.port, &port);
  if (!listener) return fail("could not start the UI server: " + listener.error());
  impl->access = std::make_shared<UiAccess>(port);
  // The old key is of use only on the old port, since pages left open can reach no other.
  if (port == previous.port) impl->access->set_previous_key(previous.key);
  auto context = std::make_shared<ServerContext>(ServerContext{
      impl->ioc.get_executor(), impl->access, content_security_policy(port), options.assets,
      impl->bridge, impl->guard, options.limits});
  impl->port = port;
  impl->data_dir = options.data_dir;
  impl->launcher_folder = options.data_dir + "/launchers";
  impl->launcher_lifetime = options.launcher_lifetime;
  // Pages a start that crashed left behind.
  remove_launchers(impl->launcher_folder);
  impl->address = impl->access->issue_address();
  if (auto served = serve_ui(impl->ioc, *listener, context); !served) {
    return fail("could not start the UI server: " + served.error());
  }

  impl->address_file = options.data_dir + "/ui-address";
  WriteFailure failure;
  if (!write_file_atomically(impl->address_file, impl->address + "\n", &failure)) {
    // With the path cleared, ~Impl leaves the file alone.
    impl->address_file.clear();
    return fail("could not write the UI address: " + failure.error);
  }

  // Losing this only costs open pages their way back in after the next restart.
  if (!write_file_atomically(previous_file,
                             std::to_string(port) + " " + impl->access->page_key() + "\n",
                             &failure)) {
    diag::line("[desktop shell] ", "could not keep the UI key for the next start: " + failure.error);
  }

  // From here impl is null, so the code below goes through shell->impl_. The constructor is
  // private, which rules out make_unique.
  std::unique_ptr<Shell> shell(new Shell(std::move(impl)));
  watch_signals(shell->impl_->signals, *shell);
  add_shell_commands(*shell, UiStores{
                                 std::make_shared<UiStore>(options.data_dir + "/settings.json"),
                                 std::make_shared<UiStore>(options.data_dir + "/auth.json"),
                                 std::make_shared<UiStore>(options.data_dir + "/updates.json"),
                                 std::make_shared<SecretStore>(),
                             });
  return shell;
}

std::string Shell::address() const { return impl_->address; }

std::uint16_t Shell::port() const { return impl_->port; }

std::string Shell::origin() const { return impl_->access->origin(); }

std::string Shell::issue_address() { return impl_->access->issue_address(); }

Status Shell::open_url(std::string_view url) {
  // The qualified name selects the namespace function; a plain open_url would find this member. An
  // empty result means there is no launcher page to remove later.
  auto opened = shell::open_url(url, impl_->launcher_folder);
  if (!opened) return std::move(opened).take_error();
  if (opened->empty()) return {};
  // The browser reads the page when it gets to it; after that it only
  // keeps a URL around.
  Impl* impl = impl_.get();
  // The timer is created on the loop, as a steady_timer must not be shared between threads. Its
  // handler holds the shared_ptr, which keeps it alive until it fires.
  impl->guard->post(impl->ioc.get_executor(), [impl, launcher = std::move(*opened)] {
    auto timer = std::make_shared<net::steady_timer>(impl->ioc, impl->launcher_lifetime);
    timer->async_wait([timer, launcher](const beast::error_code& ec) {
      if (!ec) ::unlink(launcher.c_str());
    });
  });
  return {};
}

Status Shell::open_in_browser() { return open_url(impl_->access->issue_address()); }

void Shell::add_command(Command command) { impl_->bridge->add_command(std::move(command)); }

void Shell::emit(std::string_view event, const Json& payload) { impl_->bridge->emit(event, payload); }

std::optional<Json> Shell::ask_ui(const Json& request, std::uint64_t connection) {
  return impl_->bridge->ask(request, connection);
}

std::size_t Shell::connected_clients() const { return impl_->bridge->client_count(); }

std::vector<std::uint64_t> Shell::client_connections() const {
  return impl_->bridge->client_connections();
}

void Shell::notify_ui(const Json& request) { impl_->bridge->notify(request); }

void Shell::set_exit_requested_hook(std::function<bool(ExitKind)> hook) {
  impl_->exit_requested_hook = std::move(hook);
}

void Shell::set_exit_hook(std::function<void(ExitKind)> hook) { impl_->exit_hook = std::move(hook); }

void Shell::request_exit(ExitKind kind, std::function<void(bool)> decided) {
  Impl* impl = impl_.get();
  // Only one request is decided at a time. One turned down here gets its answer on the caller's
  // own thread, before request_exit returns.
  if (impl->exit_pending.exchange(true)) {
    if (decided) decided(false);
    return;
  }
  net::post(impl->exit_thread, [impl, kind, decided = std::move(decided)] {
    bool exiting = true;
    if (impl->exit_requested_hook) {
      // An exception that left this task would end the process, so a std::exception from the hook
      // counts as a refusal.
      try {
        exiting = impl->exit_requested_hook(kind);
      } catch (const std::exception& e) {
        diag::line("[desktop shell] ", std::string("exit request failed: ") + e.what());
        exiting = false;
      }
    }
    if (exiting) {
      // The outcome is set on the loop just before it stops, so run() sees it. This is posted and
      // not waited for, so decided(true) may run before the loop has ended.
      impl->guard->post(impl->ioc.get_executor(), [impl, kind] {
        impl->outcome = kind;
        impl->ioc.stop();
      });
    } else {
      // Cleared before decided is called, so that the callback can already make a new request.
      impl->exit_pending = false;
    }
    if (decided) decided(exiting);
  });
}

bool Shell::post(std::function<void()> task) {
  return impl_->guard->post(impl_->ioc.get_executor(), std::move(task));
}

// A task still queued when the Shell is destroyed is dropped without running.
void Shell::run_blocking(std::function<void()> task) { net::post(impl_->pool, std::move(task)); }

ExitKind Shell::run() {
  // A second call serves nothing and returns the recorded outcome.
  if (impl_->ran) return impl_->outcome;
  impl_->ran = true;
  // Keeps the loop running even when no handler is pending, so that only ioc.stop() ends it.
  auto work = net::make_work_guard(impl_->ioc);
  impl_->ioc.run();
  // Nobody can answer a question any more; waiting askers get nullopt.
  impl_->bridge->close();
  if (impl_->exit_hook) impl_->exit_hook(impl_->outcome);
  return impl_->outcome;
}

// Called before run(), this makes run() return without serving, since nothing restarts the loop.
void Shell::stop() { impl_->ioc.stop(); }

}  // namespace corvanta::shell
