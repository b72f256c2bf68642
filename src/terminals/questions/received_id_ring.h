// The IDs of the most recently accepted terminal events, so that an event
// delivered twice is refused the second time.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>

namespace corvanta {

inline constexpr std::size_t kReceivedIdLimit = 4096;

class ReceivedIdRing {
 public:
  /// Appends `event_id` unless it is already held (then false), dropping the
  /// oldest beyond the limit.
  bool insert(const std::string& event_id, const std::string& terminal_id);

  /// Forgets one ID, so the same event may be posted again.
  void remove(const std::string& event_id);

  /// Forgets the IDs of these terminals' events.
  void remove_terminals(const std::set<std::string>& terminal_ids);

  void clear();
  std::size_t size();

 private:
  struct Entry {
    std::string event_id;
    std::string terminal_id;
  };
  std::mutex lock_;
  std::deque<Entry> entries_;  // oldest first
  std::unordered_set<std::string> ids_;
};

}  // namespace corvanta
