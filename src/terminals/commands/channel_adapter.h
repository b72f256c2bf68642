// A shell channel seen as a terminal's output channel.
#pragma once

#include "shell/channel.h"
#include "terminals/runtime/runtime_listeners.h"

namespace corvanta {

class ShellTerminalChannel : public TerminalChannel {
 public:
  explicit ShellTerminalChannel(shell::Channel channel) : channel_(std::move(channel)) {}
  bool send(const Json& message) override {
    // Output chunks may be dropped for a page far behind; it catches up
    // from the snapshot. Every other message arrives.
    const bool output = message.is_object() && message.contains("event") &&
                        message["event"] == "output";
    return output ? channel_.push_output(message) : channel_.push(message);
  }

 private:
  shell::Channel channel_;
};

}  // namespace corvanta
