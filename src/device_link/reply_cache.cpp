/*
 * Keeps replies in a deque in the order they were stored, with a running byte total that every
 * removal must lower.
 */
#include "device_link/reply_cache.h"

#include <algorithm>

namespace corvanta::device_link {

void ReplyCache::erase_where(const std::function<bool(const Entry&)>& drop) {
  std::erase_if(entries_, [&](const Entry& entry) {
    if (!drop(entry)) return false;
    bytes_ -= entry.bytes;
    return true;
  });
}

std::optional<Json> ReplyCache::lookup(const std::string& id, std::uint64_t now) {
  std::lock_guard lock(lock_);
  erase_where([now](const Entry& entry) {
    // If the clock has moved back, the age counts as 0 instead of wrapping to a huge value that
    // would drop the entry.
    const std::uint64_t age = now > entry.at ? now - entry.at : 0;
    return age >= kReplyTtlMillis;
  });
  for (const auto& entry : entries_) {
    if (entry.id == id) return entry.frame;
  }
  return std::nullopt;
}

void ReplyCache::store(const std::string& id, std::uint64_t now, Json frame) {
  // Measured before the frame is moved away, and outside the lock.
  const std::size_t size = json_compact(frame).size();
  std::lock_guard lock(lock_);
  erase_where([&](const Entry& entry) { return entry.id == id; });
  entries_.push_back(Entry{id, now, std::move(frame), size});
  bytes_ += size;
  // A 9 MiB reply pushes out all the others and then stays alone.
  while (entries_.size() > kReplyCacheLimit ||
         (bytes_ > kReplyCacheByteLimit && entries_.size() > 1)) {
    bytes_ -= entries_.front().bytes;
    entries_.pop_front();
  }
}

std::size_t ReplyCache::size() {
  std::lock_guard lock(lock_);
  return entries_.size();
}

std::size_t ReplyCache::bytes() {
  std::lock_guard lock(lock_);
  return bytes_;
}

}  // namespace corvanta::device_link
