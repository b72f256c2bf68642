// What the hook benchmarks share: the event receiver and the provider
// questions hosted in-process with one running Claude Code terminal to post
// for, and starting the hook bridge or curl as short-lived children.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/json.h"
#include "common/result.h"
#include "terminals/event_receiver/event_receiver.h"
#include "terminals/questions/provider_questions.h"
#include "terminals/runtime/runtime_state.h"
#include "terminals/runtime/terminal_runtime.h"

namespace corvanta::bench {

/// A terminal runtime whose event receiver serves on a loopback port, with
/// one running Claude Code terminal in workspace "workspace-1" (its live
/// session a stand-in without a process) and its events token.
class HookReceiverHost {
 public:
  HookReceiverHost();
  ~HookReceiverHost();
  HookReceiverHost(const HookReceiverHost&) = delete;
  HookReceiverHost& operator=(const HookReceiverHost&) = delete;

  /// Fails with the receiver's start-up message.
  Status start();

  /// Provider events accepted and announced so far.
  std::uint64_t accepted() const { return accepted_.load(); }

  /// The environment an agent of the terminal gives its hooks.
  std::vector<std::string> hook_environment() const;

  /// Writes the envelope the hook bridge would post for `payload`, with a
  /// fresh event ID, and a file with `payload` itself; their paths.
  Result<std::string> write_envelope(const Json& payload, const std::string& name) const;
  Result<std::string> write_payload(const Json& payload, const std::string& name) const;

  /// curl posting the envelope file to the receiver as the bridge would.
  std::vector<std::string> curl_command(const std::string& envelope_path) const;

  TerminalRuntime& runtime() { return *terminal_runtime_; }
  ProviderQuestions& questions() { return *questions_; }

 private:
  ScratchDir dir_;
  std::shared_ptr<RuntimeState> runtime_;
  std::shared_ptr<TerminalRuntime> terminal_runtime_;  // the same, as the receiver sees it
  std::shared_ptr<ProviderQuestions> questions_;
  std::unique_ptr<EventReceiver> receiver_;
  std::string url_;
  std::string token_;
  TerminalRecord record_;
  std::atomic<std::uint64_t> accepted_{0};
};

/// The hook bridge as Claude Code runs an asynchronous hook.
std::vector<std::string> async_hook_command(const std::string& executable);

/// A Claude Code "UserPromptSubmit" payload as the agent sends it.
const Json& prompt_payload();

/// Starts `argv` with `env`, standard input from `input_path` and its output
/// discarded.
Result<pid_t> spawn_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::string& input_path);

/// Waits for `pid`; fails unless it exited with status 0.
Status reap_child(pid_t pid);

/// Starts one child and waits for it; how long that took in milliseconds.
Result<double> run_child_ms(const std::vector<std::string>& argv,
                            const std::vector<std::string>& env, const std::string& input_path);

}  // namespace corvanta::bench
