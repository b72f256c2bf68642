// A shell channel seen as a terminal's output channel: where a terminal's
// output and exit become the messages the page reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "shell/channel.h"
#include "terminals/runtime/runtime_listeners.h"

namespace corvanta {

/// {"event":"output","data":{"terminalId","sequence","dataBase64"}}.
Json terminal_output_message(const std::string& terminal_id, std::uint64_t sequence,
                             std::string_view chunk);

class ShellTerminalChannel : public TerminalChannel {
 public:
  explicit ShellTerminalChannel(shell::Channel channel) : channel_(std::move(channel)) {}

  // Output chunks may be dropped for a page far behind; it catches up from
  // the snapshot. Every event arrives.
  bool send_output(const std::string& terminal_id, std::uint64_t sequence,
                   std::string_view chunk) override {
    return channel_.push_output(terminal_output_message(terminal_id, sequence, chunk));
  }
  bool send_event(const Json& message) override { return channel_.push(message); }

 private:
  shell::Channel channel_;
};

}  // namespace corvanta
