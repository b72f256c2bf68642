// What a live session does with the output its terminal printed: journal
// it, keep it in the scrollback, show it, and checkpoint a full journal.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "terminals/history/journal_ledger.h"
#include "terminals/history/scrollback_journal.h"
#include "terminals/runtime/runtime_private.h"

namespace corvanta {

class LiveSession;

/// How a checkpoint treats a save that is already under way.
enum class CheckpointWait { wait, unless_busy };

/// Saves the history, which folds every journal into it: true once saved,
/// false when `unless_busy` found another save under way (nothing done).
using Checkpoint = std::function<Result<bool>(CheckpointWait wait)>;

/// Threads: `record` runs on the session's recorder thread, and for the last
/// burst read possibly on its pump thread once the recorder has ended, so
/// never on two threads at once (pty_pump.h). Takes the session's output
/// lock and the ledger's lock briefly (through their own methods), never
/// the history save lock across the journal's flush, so terminals journal
/// their output independently.
class OutputRecorder {
 public:
  OutputRecorder(std::string data_dir, std::shared_ptr<JournalLedger> journals,
                 std::shared_ptr<LiveSession> session, Checkpoint checkpoint);

  /// Records a burst of chunks read one after another, oldest first: all of
  /// them are journaled under one flush before any is shown, then each is
  /// sent to the subscribers in order.
  void record(std::span<const std::string_view> chunks);

 private:
  // The journal's size after appending the chunks; nothing when they could
  // not be journaled.
  std::optional<std::uint64_t> journal(std::span<const std::string_view> chunks,
                                       std::uint64_t first);
  void checkpoint(std::uint64_t journal_size);

  std::shared_ptr<JournalLedger> journals_;
  std::shared_ptr<LiveSession> session_;
  Checkpoint checkpoint_;
  JournalWriter writer_;
  // A burst failed to reach the journal: later frames would leave a gap
  // that recovery refuses, so a save must fold the scrollback in first.
  bool gap_ = false;
};

}  // namespace corvanta
