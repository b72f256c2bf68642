#include "device_link/reply_cache.h"

#include <algorithm>

namespace corvanta::device_link {

std::optional<Json> ReplyCache::lookup(const std::string& id, std::uint64_t now) {
  std::lock_guard lock(lock_);
  std::erase_if(entries_, [now](const Entry& entry) {
    const std::uint64_t age = now > entry.at ? now - entry.at : 0;
    return age >= kReplyTtlMillis;
  });
  for (const auto& entry : entries_) {
    if (entry.id == id) return entry.frame;
  }
  return std::nullopt;
}

void ReplyCache::store(const std::string& id, std::uint64_t now, Json frame) {
  std::lock_guard lock(lock_);
  std::erase_if(entries_, [&](const Entry& entry) { return entry.id == id; });
  entries_.push_back(Entry{id, now, std::move(frame)});
  while (entries_.size() > kReplyCacheLimit) entries_.pop_front();
}

std::size_t ReplyCache::size() {
  std::lock_guard lock(lock_);
  return entries_.size();
}

}  // namespace corvanta::device_link
