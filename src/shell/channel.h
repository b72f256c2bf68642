// A one-way channel from a command back to the connection that called it.
#pragma once

#include <cstdint>
#include <memory>

#include "common/json.h"

namespace corvanta::shell {

namespace detail {
class ClientLink;
}

class Channel {
 public:
  /// A channel that reaches nobody: every push fails.
  Channel() = default;
  Channel(std::shared_ptr<detail::ClientLink> link, std::uint64_t key);

  /// Sends {"channel":K,"message":message} to the caller's connection, from
  /// any thread. False once that connection has closed; the message may
  /// still be lost if the connection closes before it is written.
  bool push(const Json& message) const;

  /// Like `push`, for a terminal's output chunk: a connection too far behind
  /// may drop it, leaving a gap in the chunks' sequence numbers for the
  /// page to catch up from the snapshot (see ClientLink::send_output).
  bool push_output(const Json& message) const;

  /// K, the number the client chose for this channel.
  std::uint64_t key() const { return key_; }

  /// The connection this channel reaches; 0 for a detached channel.
  std::uint64_t connection_id() const;

 private:
  std::shared_ptr<detail::ClientLink> link_;
  std::uint64_t key_ = 0;
};

}  // namespace corvanta::shell
