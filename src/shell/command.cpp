/*
 * Holds the pieces a command call is made of: the caller's context, the one-time reply, and the
 * two builders that fill in the handler matching the run mode. Channels made from a context share
 * its link to the caller.
 */
#include "shell/command.h"

#include <atomic>

#include "shell/client_link.h"

namespace corvanta::shell {

CallContext::CallContext(std::string command, std::shared_ptr<detail::ClientLink> caller)
    : command_(std::move(command)), caller_(std::move(caller)) {}

std::uint64_t CallContext::connection_id() const { return caller_ ? caller_->id() : 0; }

std::optional<Channel> CallContext::channel(const Json& value) const {
  // Exactly one member is allowed: {"__channel":7} gives a channel with key 7, while -1, 7.5 or an
  // extra member gives nullopt.
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  auto key = value.find("__channel");
  if (key == value.end() || !key->is_number_unsigned()) return std::nullopt;
  return Channel(caller_, key->get<std::uint64_t>());
}

struct Reply::State {
  std::function<void(Result<Json>)> send;
  std::atomic<bool> answered{false};
};

Reply::Reply(std::function<void(Result<Json>)> send) : state_(std::make_shared<State>()) {
  state_->send = std::move(send);
}

void Reply::operator()(Result<Json> result) const {
  // Copies of a Reply share one State, and the atomic exchange lets a single caller through even
  // when threads race.
  if (state_->answered.exchange(true)) return;
  state_->send(std::move(result));
}

std::string default_worker_failed(std::string_view what) {
  return "terminal worker task failed: " + std::string(what);
}

Command make_command(std::string name, RunMode mode, CommandFn run) {
  Command command;
  command.name = std::move(name);
  command.mode = mode;
  command.run = std::move(run);
  return command;
}

Command make_async_command(std::string name, AsyncCommandFn run) {
  Command command;
  command.name = std::move(name);
  command.mode = RunMode::async;
  command.run_async = std::move(run);
  return command;
}

}  // namespace corvanta::shell
