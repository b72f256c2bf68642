// The replies of recent invokes, so that an invoke the backend delivers
// again gets the same answer without running twice. Guarded by its own
// lock; any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.h"

namespace corvanta::device_link {

inline constexpr std::uint64_t kReplyTtlMillis = 300000;
inline constexpr std::size_t kReplyCacheLimit = 128;
/// The bytes of cached replies kept at most. A reply can echo most of its
/// invoke (an unknown method's name is quoted), so 128 of them could hold
/// over a hundred megabytes; the newest reply is always kept.
inline constexpr std::size_t kReplyCacheByteLimit = 8 * 1024 * 1024;

class ReplyCache {
 public:
  /// Drops entries at least five minutes old, then returns a copy of the
  /// cached result frame of `id`, if any.
  std::optional<Json> lookup(const std::string& id, std::uint64_t now);

  /// Stores the reply of `id` as the newest entry (replacing an older one of
  /// the same id) and drops the oldest beyond 128 entries or beyond
  /// kReplyCacheByteLimit bytes of compact frame text.
  void store(const std::string& id, std::uint64_t now, Json frame);

  std::size_t size();
  std::size_t bytes();

 private:
  struct Entry {
    std::string id;
    std::uint64_t at = 0;
    Json frame;
    std::size_t bytes = 0;  // of the frame's compact text
  };
  void erase_where(const std::function<bool(const Entry&)>& drop);

  std::mutex lock_;
  std::deque<Entry> entries_;  // oldest first
  std::size_t bytes_ = 0;
};

}  // namespace corvanta::device_link
