// The replies of recent invokes, so that an invoke the backend delivers
// again gets the same answer without running twice. Guarded by its own
// lock; any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.h"

namespace corvanta::device_link {

inline constexpr std::uint64_t kReplyTtlMillis = 300000;
inline constexpr std::size_t kReplyCacheLimit = 128;

class ReplyCache {
 public:
  /// Drops entries at least five minutes old, then returns a copy of the
  /// cached result frame of `id`, if any.
  std::optional<Json> lookup(const std::string& id, std::uint64_t now);

  /// Stores the reply of `id` as the newest entry (replacing an older one of
  /// the same id) and drops the oldest beyond 128.
  void store(const std::string& id, std::uint64_t now, Json frame);

  std::size_t size();

 private:
  struct Entry {
    std::string id;
    std::uint64_t at = 0;
    Json frame;
  };
  std::mutex lock_;
  std::deque<Entry> entries_;  // oldest first
};

}  // namespace corvanta::device_link
