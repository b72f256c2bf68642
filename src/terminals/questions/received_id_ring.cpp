/*
 * Remembers recent event IDs in a deque, which gives their age and terminal, and in a set, which
 * gives quick lookup. Every change updates both under one mutex.
 */
#include "terminals/questions/received_id_ring.h"

#include <algorithm>

namespace corvanta {

bool ReceivedIdRing::insert(const std::string& event_id, const std::string& terminal_id) {
  std::lock_guard lock(lock_);
  // A repeated ID keeps its old place, so repeats do not delay its removal.
  if (!ids_.insert(event_id).second) return false;
  entries_.push_back({event_id, terminal_id});
  while (entries_.size() > kReceivedIdLimit) {
    // The 4097th ID pushes out the first, which would then be accepted again.
    ids_.erase(entries_.front().event_id);
    entries_.pop_front();
  }
  return true;
}

void ReceivedIdRing::remove(const std::string& event_id) {
  std::lock_guard lock(lock_);
  if (ids_.erase(event_id) == 0) return;
  std::erase_if(entries_, [&](const Entry& entry) { return entry.event_id == event_id; });
}

void ReceivedIdRing::remove_terminals(const std::set<std::string>& terminal_ids) {
  std::lock_guard lock(lock_);
  std::erase_if(entries_, [&](const Entry& entry) {
    if (!terminal_ids.contains(entry.terminal_id)) return false;
    // An ID left in the set without its entry would never age out and would stay refused.
    ids_.erase(entry.event_id);
    return true;
  });
}

void ReceivedIdRing::clear() {
  std::lock_guard lock(lock_);
  entries_.clear();
  ids_.clear();
}

std::size_t ReceivedIdRing::size() {
  std::lock_guard lock(lock_);
  return entries_.size();
}

}  // namespace corvanta
