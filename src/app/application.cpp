#include "app/application.h"

#include <pthread.h>
#include <signal.h>

#include <iostream>

#include "app/startup.h"
#include "common/diagnostics.h"

namespace corvanta {

int run_application(const std::vector<std::string>& args) {
  // Blocked before any thread starts, so that only sigwait below sees them.
  sigset_t exit_signals;
  sigemptyset(&exit_signals);
  sigaddset(&exit_signals, SIGINT);
  sigaddset(&exit_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &exit_signals, nullptr);

  auto state = run_startup();
  if (!state) {
    diag::line("", state.error());
    return 1;
  }
  int signal_number = 0;
  sigwait(&exit_signals, &signal_number);
  return 0;
}

}  // namespace corvanta
