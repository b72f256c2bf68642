#include "app/application.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <utility>
#include <string_view>
#include <variant>

#include "account/oauth_commands.h"
#include "app/app_commands.h"
#include "app/app_identity.h"
#include "app/data_directory.h"
#include "app/quit_guard.h"
#include "app/startup.h"
#include "common/descriptor_limit.h"
#include "common/diagnostics.h"
#include "device_link/link_commands.h"
#include "shell/shell.h"
#include "shell/single_instance.h"
#include "shell/ui_probe.h"
#include "shell/window_loader.h"
#include "terminals/commands/principal_commands.h"
#include "terminals/commands/provider_event_commands.h"
#include "terminals/commands/terminal_commands.h"
#include "updates/install_location.h"
#include "updates/update_commands.h"

namespace corvanta {
namespace {

bool display_available() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && x11[0] != '\0') || (wayland != nullptr && wayland[0] != '\0');
}

// Deep links handed over by later starts reach the UI as an event.
Json deep_links(const std::vector<std::string>& args) {
  Json urls = Json::array();
  for (const auto& arg : args) {
    if (arg.rfind("corvanta-desktop-beta:", 0) == 0) urls.push_back(arg);
  }
  return urls;
}

// The links the application was started with, handed out once.
class StartLinks {
 public:
  explicit StartLinks(Json links) : links_(std::move(links)) {}
  Json take() {
    std::lock_guard lock(mutex_);
    return std::exchange(links_, Json::array());
  }

 private:
  std::mutex mutex_;
  Json links_;
};

[[noreturn]] void relaunch(const std::vector<std::string>& args) {
  std::vector<std::string> copy = args;
  // An installed copy restarts into whatever "current" names, the new
  // version after an update.
  std::string self = relaunch_executable();
  std::vector<char*> argv{self.data()};
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(self.c_str(), argv.data());
  diag::line("could not restart: ", "exec failed");
  std::_Exit(1);
}

}  // namespace

int run_application(const std::vector<std::string>& args) {
  // Room for many terminals and connections; children get the old limit back.
  (void)raise_descriptor_limit();
  // A second start hands its arguments to the running instance and ends.
  // The instance's socket lives in the data directory, so that comes first.
  std::unique_ptr<shell::SingleInstance> instance;
  if (auto data_dir = resolve_data_directory(app_identity().identifier); data_dir) {
    if (auto prepared = prepare_data_directory(*data_dir); !prepared) {
      diag::line("", prepared.error());
      return 1;
    }
    auto acquired = shell::SingleInstance::acquire(*data_dir, args);
    if (!acquired) {
      diag::line("", acquired.error());
      return 1;
    }
    if (std::holds_alternative<shell::HandedOver>(*acquired)) return 0;
    instance = std::move(std::get<std::unique_ptr<shell::SingleInstance>>(*acquired));
  }

  auto state = run_startup();
  if (!state) {
    diag::line("", state.error());
    return 1;
  }
  auto started = shell::Shell::start(shell::ShellOptions{(*state)->data_dir});
  if (!started) {
    diag::line("", started.error());
    return 1;
  }
  std::unique_ptr<shell::Shell> shell = std::move(started).value();
  std::shared_ptr<TerminalRuntime> runtime = (*state)->runtime;

  register_app_commands(*shell, **state);
  register_terminal_commands(*shell, runtime);
  register_provider_event_commands(*shell, runtime, (*state)->questions);
  std::shared_ptr<device_link::DeviceLinkController> link = (*state)->device_link;
  device_link::register_device_link_commands(*shell, link);
  // Binding or clearing the terminal principal, and the final exit, first
  // drop the link's own principal and connection.
  std::function<void()> stop_link;
  if (link) stop_link = [link] { link->restart_link(std::nullopt); };
  register_principal_commands(*shell, runtime, stop_link);
  auto loopback = std::make_shared<LoopbackState>();
  register_oauth_commands(*shell, loopback);
  register_update_commands(*shell, build_update_config());
  // Only the window's end-to-end tests ask where the page lays things out.
  if (const char* hooks = std::getenv("CORVANTA_UI_TEST_HOOKS");
      hooks != nullptr && std::string_view(hooks) == "1") {
    shell::add_ui_probe(*shell);
  }
  // The links of this start reach the first page that asks; later starts'
  // links arrive as events.
  auto start_links = std::make_shared<StartLinks>(deep_links(args));
  shell->add_command(shell::make_command(
      "shell:take_start_links", shell::RunMode::direct,
      [start_links](const Json&, const shell::CallContext&) -> Result<Json> {
        return start_links->take();
      }));
  shell::Shell* events = shell.get();
  runtime->set_event_emitter(
      [events](std::string_view event, const Json& payload) { events->emit(event, payload); });

  QuitGuard quit_guard(*shell, runtime, stop_link);
  quit_guard.install();

  shell::WindowOptions window_options;
  // The window spends an address of its own; the one in "ui-address" stays for a browser.
  window_options.url = shell->issue_address();
  window_options.on_close_requested = [events] { events->request_exit(shell::ExitKind::quit); };
  window_options.on_external_link = [events](const std::string& url) { (void)events->open_url(url); };
  std::unique_ptr<shell::DesktopWindow> window;
  if (auto opened = shell::DesktopWindow::open(window_options); opened) {
    window = std::move(opened).value();
  } else {
    diag::line("Corvanta is running at ", shell->address());
    // Without a display nobody could see a browser either.
    if (display_available()) (void)shell->open_in_browser();
  }
  shell->set_exit_hook([&](shell::ExitKind) {
    quit_guard.exited();
    if (window) window->close();
  });
  if (instance) {
    instance->on_arguments([events, &window](std::vector<std::string> later) {
      // A second start is how a user without a window gets back in: a
      // closed tab took its key along, so the browser gets a fresh
      // one-time address.
      if (window) {
        window->present();
      } else if (display_available() && events->connected_clients() == 0) {
        (void)events->open_in_browser();
      }
      Json urls = deep_links(later);
      if (!urls.empty()) events->emit("deep-link://new-url", urls);
    });
  }

  shell::ExitKind exit = shell->run();
  // Session threads may still emit; they must not reach a shell that is gone.
  runtime->set_event_emitter(nullptr);
  if (link) link->set_publisher(nullptr);
  loopback->set_emitter({});
  instance.reset();
  shell.reset();
  if (exit == shell::ExitKind::relaunch) relaunch(args);
  return 0;
}

}  // namespace corvanta
