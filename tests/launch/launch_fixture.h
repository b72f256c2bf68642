// A terminal runtime hosted by the test process, launching the fake agents
// through the real supervisor executable.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "common/json.h"
#include "runtime_host.h"
#include "terminals/runtime/terminal_runtime.h"
#include "test_support.h"

#ifdef CORVANTA_RUNTIME_INTERNALS
#include "terminals/runtime/launch.h"
#include "terminals/runtime/live_session.h"
#include "terminals/runtime/runtime_state.h"
#endif

namespace corvanta::testing {

/// Collects what a terminal pushes to an attached channel.
class RecordingChannel : public TerminalChannel {
 public:
  bool send_output(const std::string& terminal_id, std::uint64_t sequence,
                   std::string_view chunk) override;
  bool send_event(const Json& message) override;

  /// Everything received, each output chunk as the page's output message.
  bool send(const Json& message);
  /// Decoded bytes of every output event so far.
  std::string output();
  std::vector<Json> messages();
  /// Waits until the decoded output contains `text`.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);
  /// Waits for the exited event and returns its data.
  std::optional<Json> wait_for_exit(std::chrono::milliseconds timeout);
  void close();

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Json> messages_;
  bool open_ = true;
};

class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  TerminalRecord make_record(TerminalProvider provider = TerminalProvider::codex);
  std::optional<TerminalRecord> stored(const std::string& terminal_id);
  bool is_live(const std::string& terminal_id);
  void set_env(const std::string& name, const std::string& value);
  /// Installs the endpoint the agents' hooks post to, as start-up does.
  void set_event_endpoint(const std::string& url);

#ifdef CORVANTA_RUNTIME_INTERNALS
  // The runtime's own tests launch records directly and look into sessions.
  Result<TerminalRecord> launch(const TerminalRecord& record, const LaunchOptions& options = {});
  std::shared_ptr<LiveSession> session(const std::string& terminal_id);
#endif

  TempDir home_;
  std::unique_ptr<RuntimeHost> host_;
  // The runtime as the application's subsystems see it.
  std::shared_ptr<TerminalRuntime> terminal_runtime_;
  // Its state, which only the runtime's own tests can read.
  std::shared_ptr<RuntimeState> runtime_;
  std::vector<std::string> env_set_;
};

}  // namespace corvanta::testing
