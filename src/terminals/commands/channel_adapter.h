// A shell channel seen as a terminal's output channel.
#pragma once

#include "shell/channel.h"
#include "terminals/runtime/live_session.h"

namespace corvanta {

class ShellTerminalChannel : public TerminalChannel {
 public:
  explicit ShellTerminalChannel(shell::Channel channel) : channel_(std::move(channel)) {}
  bool send(const Json& message) override { return channel_.push(message); }

 private:
  shell::Channel channel_;
};

}  // namespace corvanta
