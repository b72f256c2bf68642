// What each terminal's scrollback journal holds, so that a save deletes a
// journal only when everything in it was committed to the history, and an
// output reader never appends to a file that a save is deleting.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace corvanta {

class SaveLock;

/// Threads: output readers (`begin_write`, `end_write`) and savers holding
/// the history save lock (`begin_delete`, `end_delete`). The ledger's lock is
/// held only to read and change an entry, never across the file operation:
/// a write or a deletion in progress is marked, and the other side waits for
/// the mark to clear.
class JournalLedger {
 public:
  /// Waits out a deletion of the terminal's journal and marks it as being
  /// written. Returns the file's generation: it changes whenever the file
  /// was deleted, and a writer holding an older one must open it again.
  std::uint64_t begin_write(const std::string& terminal_id);

  /// Ends a write; `newest` is the newest sequence now on stable storage in
  /// the file (0 when nothing was, as after a failed first write).
  void end_write(const std::string& terminal_id, std::uint64_t newest);

  /// Waits out a write, then claims the journal for deletion when it holds
  /// no sequence newer than `committed`; false leaves the file alone.
  bool begin_delete(const SaveLock& save, const std::string& terminal_id, std::uint64_t committed);

  /// Ends a claimed deletion: the file is gone (or never was).
  void end_delete(const SaveLock& save, const std::string& terminal_id);

 private:
  struct Entry {
    std::uint64_t newest = 0;  // newest sequence in the file
    std::uint64_t generation = 0;
    bool writing = false;
    bool deleting = false;
  };

  Entry& entry(const std::string& terminal_id);

  std::mutex lock_;
  std::condition_variable idle_;
  std::map<std::string, Entry> entries_;
  std::uint64_t generations_ = 0;  // the last generation handed out
};

}  // namespace corvanta
