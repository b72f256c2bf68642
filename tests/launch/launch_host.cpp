// Hosts a terminal runtime in a process of its own, so that a test can kill
// that process and watch what happens to the terminal it launched.
//
// launch_host DATA_DIR HELPER_EXECUTABLE: launches the fake codex in
// DATA_DIR, makes it spawn a grandchild that ignores SIGTERM, prints the
// terminal's output and "supervisor=<pid>", then waits to be killed.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "common/base64.h"
#include "common/clock.h"
#include "common/uuid.h"
#include "terminals/runtime/launch.h"
#include "terminals/runtime/terminal_io.h"

namespace {

class StdoutChannel : public corvanta::TerminalChannel {
 public:
  bool send_output(const std::string&, std::uint64_t, std::string_view chunk) override {
    std::fwrite(chunk.data(), 1, chunk.size(), stdout);
    std::fflush(stdout);
    return true;
  }
  bool send_event(const corvanta::Json&) override { return true; }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace corvanta;
  if (argc != 3) return 2;
  const std::string data_dir = argv[1];
  auto runtime = make_runtime_state(true, data_dir);
  mkdir(runtime->scrollback_dir.c_str(), 0700);
  runtime->device_id = "device-1";
  runtime->helper_executable = argv[2];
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
  Result<TerminalRecord> launched = [&] {
    OperationLock operation(*runtime);
    return launch_terminal(*runtime, operation, record, {});
  }();
  if (!launched) {
    std::cerr << launched.error() << std::endl;
    return 1;
  }
  if (!terminal_attach(*runtime, record.id, std::make_shared<StdoutChannel>())) return 1;
  if (!terminal_write(*runtime, record.id, base64_encode("spawn-stubborn\n"))) return 1;
  std::printf("supervisor=%u\n", *launched->process_id);
  std::fflush(stdout);
  for (;;) pause();
}
