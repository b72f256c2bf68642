// A named command the user interface can call over the bridge.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "shell/channel.h"

namespace corvanta::shell {

/// Where a command's handler runs.
enum class RunMode {
  direct,    // on the main thread; must not block
  blocking,  // on a thread of the blocking worker pool
  async,     // started on the main thread; answers later through its Reply
};

/// Who called, and what with; copyable into workers.
class CallContext {
 public:
  CallContext(std::string command, std::shared_ptr<detail::ClientLink> caller);

  const std::string& command() const { return command_; }

  /// The caller's connection; 0 when there is none (a call made in-process).
  std::uint64_t connection_id() const;

  /// The channel a `{"__channel":K}` value names (K an unsigned integer);
  /// nullopt for any other value.
  std::optional<Channel> channel(const Json& value) const;

 private:
  std::string command_;
  std::shared_ptr<detail::ClientLink> caller_;
};

/// The answer of an async command; call it once, from any thread. Later
/// calls are ignored, as are calls after the caller has gone.
class Reply {
 public:
  explicit Reply(std::function<void(Result<Json>)> send);
  void operator()(Result<Json> result) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

using CommandFn = std::function<Result<Json>(const Json& args, const CallContext& context)>;
using AsyncCommandFn =
    std::function<void(const Json& args, const CallContext& context, Reply reply)>;

/// "terminal worker task failed: {what}": the default reply when a blocking
/// handler throws.
std::string default_worker_failed(std::string_view what);

struct Command {
  std::string name;
  RunMode mode = RunMode::direct;
  CommandFn run;             // direct and blocking
  AsyncCommandFn run_async;  // async
  /// The error text when the handler throws instead of answering, given
  /// the exception's text.
  std::function<std::string(std::string_view what)> worker_failed = default_worker_failed;
};

/// A direct or blocking command.
Command make_command(std::string name, RunMode mode, CommandFn run);

/// An async command.
Command make_async_command(std::string name, AsyncCommandFn run);

}  // namespace corvanta::shell
