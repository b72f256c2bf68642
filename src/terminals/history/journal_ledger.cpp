#include "terminals/history/journal_ledger.h"

namespace corvanta {

JournalLedger::Entry& JournalLedger::entry(const std::string& terminal_id) {
  auto [it, added] = entries_.try_emplace(terminal_id);
  // A fresh generation for every new entry: a writer that held the file
  // before its entry was dropped sees a change and opens the file again.
  if (added) it->second.generation = ++generations_;
  return it->second;
}

std::uint64_t JournalLedger::begin_write(const std::string& terminal_id) {
  std::unique_lock lock(lock_);
  idle_.wait(lock, [&] {
    auto it = entries_.find(terminal_id);
    return it == entries_.end() || !it->second.deleting;
  });
  Entry& e = entry(terminal_id);
  e.writing = true;
  return e.generation;
}

void JournalLedger::end_write(const std::string& terminal_id, std::uint64_t newest) {
  {
    std::lock_guard lock(lock_);
    Entry& e = entry(terminal_id);
    e.writing = false;
    if (newest > e.newest) e.newest = newest;
  }
  idle_.notify_all();
}

bool JournalLedger::begin_delete(const SaveLock&, const std::string& terminal_id,
                                 std::uint64_t committed) {
  std::unique_lock lock(lock_);
  idle_.wait(lock, [&] {
    auto it = entries_.find(terminal_id);
    return it == entries_.end() || (!it->second.writing && !it->second.deleting);
  });
  Entry& e = entry(terminal_id);
  if (e.newest > committed) return false;
  e.deleting = true;
  return true;
}

void JournalLedger::end_delete(const SaveLock&, const std::string& terminal_id) {
  {
    std::lock_guard lock(lock_);
    // Dropping the entry forgets the file: the next write gets a new
    // generation and starts a new file.
    entries_.erase(terminal_id);
  }
  idle_.notify_all();
}

}  // namespace corvanta
