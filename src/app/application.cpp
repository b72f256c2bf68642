#include "app/application.h"

#include <unistd.h>

#include "app/app_commands.h"
#include "app/quit_guard.h"
#include "app/startup.h"
#include "common/diagnostics.h"
#include "shell/shell.h"
#include "terminals/commands/terminal_commands.h"

namespace corvanta {

int run_application(const std::vector<std::string>& args) {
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
  shell::Shell* events = shell.get();
  runtime->set_event_emitter(
      [events](std::string_view event, const Json& payload) { events->emit(event, payload); });

  QuitGuard quit_guard(*shell, runtime, nullptr);
  quit_guard.install();

  diag::line("Corvanta is running at ", shell->address());
  shell::ExitKind exit = shell->run();
  // Session threads may still emit; they must not reach a shell that is gone.
  runtime->set_event_emitter(nullptr);
  shell.reset();

  if (exit == shell::ExitKind::relaunch) {
    std::vector<char*> argv;
    std::string self = "/proc/self/exe";
    argv.push_back(self.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(self.c_str(), argv.data());
    diag::line("could not restart: ", "exec failed");
    return 1;
  }
  return 0;
}

}  // namespace corvanta
