#include "app/startup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "app/app_identity.h"
#include "app/data_directory.h"
#include "common/diagnostics.h"
#include "common/system_error.h"
#include "common/text.h"
#include "terminals/questions/provider_questions.h"
#include "terminals/runtime/loaded_history.h"

namespace corvanta {
namespace {

struct EventListener {
  int fd = -1;
  std::optional<std::string> endpoint_url;
};

// The terminal event listener, on an OS-chosen loopback port.
Result<EventListener> bind_event_listener() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("could not bind the terminal event receiver: " + last_os_error());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, SOMAXCONN) != 0) {
    std::string error = last_os_error();
    close(fd);
    return fail("could not bind the terminal event receiver: " + error);
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    std::string error = last_os_error();
    close(fd);
    return fail("could not configure the terminal event receiver: " + error);
  }
  EventListener listener{fd, std::nullopt};
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  // An unreadable address keeps the listener but launches agents without
  // the event bridge.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
    listener.endpoint_url =
        "http://127.0.0.1:" + std::to_string(ntohs(bound.sin_port)) + "/v1/terminal-events";
  }
  return listener;
}

// The link reaches terminals only through the runtime's own operations, so
// remote requests pass the same access gate as local commands.
std::shared_ptr<device_link::DeviceLinkController> start_device_link(
    const std::string& data_dir, const std::shared_ptr<TerminalRuntime>& runtime,
    const std::shared_ptr<ProviderQuestions>& questions) {
  const AppIdentity identity = app_identity();
  auto setup = device_link::load_device_link(data_dir, identity.identifier, identity.version);
  if (!setup) {
    diag::device_link("unavailable: " + setup.error());
    return nullptr;
  }
  device_link::DeviceLinkOptions options;
  options.data_dir = data_dir;
  options.app_version = std::string(identity.version);
  options.terminals_enabled = runtime->enabled();
  std::weak_ptr<TerminalRuntime> weak = runtime;
  options.set_terminal_channel = [weak](const std::string& terminal_id,
                                        const std::string& channel_id) -> Status {
    auto held = weak.lock();
    if (!held) return fail("terminal not found");
    auto changed = held->set_channel(terminal_id, channel_id);
    if (!changed) return std::move(changed).take_error();
    return {};
  };
  options.detect_providers = [weak]() -> Result<std::vector<device_link::ProviderCapability>> {
    auto held = weak.lock();
    if (!held) return fail("the terminal runtime is gone");
    auto detected = held->detect_providers();
    if (!detected) return std::move(detected).take_error();
    std::vector<device_link::ProviderCapability> providers;
    for (const auto& info : *detected) {
      providers.push_back({std::string(provider_id(info.provider)), info.installed,
                           info.event_bridge_ready, false});
    }
    return providers;
  };
  options.open_questions = [questions](const std::string& terminal_id) -> std::uint64_t {
    return questions->open_question_count(terminal_id);
  };
  auto controller =
      device_link::DeviceLinkController::create(std::move(setup).value(), std::move(options));
  if (!controller) {
    diag::device_link("unavailable: " + controller.error());
    return nullptr;
  }
  runtime->set_observer((*controller)->observer());
  return std::move(controller).value();
}

}  // namespace

bool terminals_enabled(const char* value) {
  if (value == nullptr) return false;
  std::string text = ascii_lowercase(trim_unicode_whitespace(value));
  return text == "1" || text == "true";
}

Result<std::unique_ptr<AppState>> run_startup() {
  auto state = std::make_unique<AppState>();

  // The event listener first, so the hook endpoint is known before any launch.
  const bool enabled = terminals_enabled(std::getenv("CORVANTA_ENABLE_DESKTOP_TERMINALS"));
  EventListener listener;
  if (enabled) {
    auto bound = bind_event_listener();
    if (!bound) return std::move(bound).take_error();
    listener = std::move(bound).value();
  }

  // The private data directory and the terminal history in it.
  auto data_dir = resolve_data_directory(app_identity().identifier);
  if (!data_dir) {
    if (listener.fd >= 0) close(listener.fd);
    return fail("could not resolve the desktop data directory: " + data_dir.error());
  }
  if (auto prepared = prepare_data_directory(*data_dir); !prepared) {
    if (listener.fd >= 0) close(listener.fd);
    return std::move(prepared).take_error();
  }
  state->data_dir = *data_dir;
  auto runtime = make_terminal_runtime(enabled, *data_dir);
  if (enabled) {
    auto history = load_history(*data_dir);
    if (!history) {
      close(listener.fd);
      return std::move(history).take_error();
    }
    runtime->install_history(std::move(*history), listener.endpoint_url);
  }

  // The provider question tables, and the receiver that feeds them.
  state->questions = std::make_shared<ProviderQuestions>();
  runtime->set_question_hooks(question_hooks_for(state->questions));
  if (listener.fd >= 0) {
    // The receiver owns the listener from here on, even when it fails to start.
    auto receiver = EventReceiver::start(listener.fd, runtime, state->questions);
    listener.fd = -1;
    if (receiver) state->event_receiver = std::move(receiver).value();
  }

  // Records of terminals that did not survive the last run are settled and
  // saved; groups left running are recovered in the background.
  if (enabled) {
    auto reconciled = runtime->reconcile_stale(false);
    Status saved =
        reconciled ? runtime->save_history() : Status(std::move(reconciled).take_error());
    if (!saved) return std::move(saved).take_error();
    std::thread([runtime] {
      auto recovered = runtime->reconcile_stale(true);
      if (!recovered) diag::terminals("background crash recovery failed: " + recovered.error());
    }).detach();
  }

  // The Device Link, which the rest of the application can do without.
  state->device_link = start_device_link(*data_dir, runtime, state->questions);

  // The runtime is handed over only once every part that uses it is wired.
  state->runtime = std::move(runtime);
  return state;
}

}  // namespace corvanta
