// Hosts a terminal runtime in a process of its own that a test can kill:
// containment_host DATA_DIR HELPER_EXECUTABLE COMMAND PATH launches a
// terminal whose shell runs COMMAND, with a cgroup of its own when PATH is
// "cgroup" and without when it is "fallback", prints "supervisor=<pid>",
// then waits to be killed.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "common/clock.h"
#include "common/uuid.h"
#include "terminals/runtime/launch.h"

int main(int argc, char** argv) {
  using namespace corvanta;
  if (argc != 5) return 2;
  const std::string data_dir = argv[1];
  auto runtime = make_runtime_state(true, data_dir);
  mkdir(runtime->scrollback_dir.c_str(), 0700);
  runtime->device_id = "device-1";
  runtime->helper_executable = argv[2];
  runtime->terminal_cgroups = std::string(argv[4]) == "cgroup";
  *runtime->access.lock() = AccessState{"scope-1", true, std::nullopt};

  TerminalRecord record;
  record.id = new_uuid();
  record.scope_id = "scope-1";
  record.device_id = "device-1";
  record.workspace_id = "workspace-1";
  record.channel_id = "terminal:" + record.id;
  record.title = "host";
  record.provider = TerminalProvider::codex;
  record.cwd = data_dir;
  record.created_at = record.updated_at = now_millis();
  LaunchOptions options;
  options.setup = SetupCommand{argv[3], false};
  Result<TerminalRecord> launched = [&] {
    OperationLock operation(*runtime);
    return launch_terminal(*runtime, operation, record, options);
  }();
  if (!launched) {
    std::cerr << launched.error() << std::endl;
    return 1;
  }
  std::printf("supervisor=%u\n", *launched->process_id);
  std::fflush(stdout);
  for (;;) pause();
}
