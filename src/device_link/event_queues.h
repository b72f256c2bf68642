// Unacknowledged "event" frames per principal scope, kept in memory until
// the backend acknowledges them, and the live session they go to. One lock
// guards the queues and the live target together, so that a frame reaches
// the session in queue order whether it is sent at once or replayed.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device_link/outbound_channel.h"

namespace corvanta::device_link {

inline constexpr std::size_t kEventsPerScope = 512;
inline constexpr std::size_t kScopeLimit = 8;

class EventQueues {
 public:
  /// Records that the account of `scope` signed in (its queue is the last
  /// to be dropped when more than eight scopes hold events).
  void note_sign_in(const std::string& scope);

  /// Queues one frame; sends it at once when the live session belongs to
  /// `scope`. Drops the oldest event beyond 512 and the least recently
  /// signed-in scope beyond 8 (logged).
  void forward(const std::string& scope, const std::string& id, std::string text);

  /// After a welcome: makes `channel` the live target for `scope` and pushes
  /// copies of that scope's queued frames, oldest first (logging the events
  /// dropped since the last replay). The frames stay queued.
  void attach(const std::string& scope, std::shared_ptr<OutboundChannel> channel);

  /// Forgets the live target if it is `channel` (any when null).
  void detach(const std::shared_ptr<OutboundChannel>& channel = nullptr);

  /// The backend stored `id`: removes it from the queue of `scope`.
  void acknowledge(const std::string& scope, const std::string& id);

  /// The queued event IDs of `scope`, oldest first.
  std::vector<std::string> queued_ids(const std::string& scope);

 private:
  struct Event {
    std::string id;
    std::string text;
  };
  struct Queue {
    std::deque<Event> events;
    std::uint64_t dropped = 0;
    std::uint64_t signed_in = 0;
  };

  std::mutex lock_;
  std::map<std::string, Queue> queues_;
  std::map<std::string, std::uint64_t> sign_ins_;
  std::uint64_t next_sign_in_ = 1;
  std::optional<std::string> live_scope_;
  std::shared_ptr<OutboundChannel> live_;
};

}  // namespace corvanta::device_link
