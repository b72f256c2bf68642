#include "terminals/runtime/output_recorder.h"

#include <utility>
#include <vector>

#include "common/diagnostics.h"
#include "terminals/runtime/live_session.h"

namespace corvanta {
namespace {

std::uint64_t next_sequence(std::uint64_t sequence) {
  return sequence == UINT64_MAX ? sequence : sequence + 1;
}

}  // namespace

OutputRecorder::OutputRecorder(std::string data_dir, std::shared_ptr<JournalLedger> journals,
                               std::shared_ptr<LiveSession> session, Checkpoint checkpoint)
    : journals_(std::move(journals)),
      session_(std::move(session)),
      checkpoint_(std::move(checkpoint)),
      writer_(std::move(data_dir), session_->terminal_id) {}

void OutputRecorder::record(std::span<const std::string_view> chunks) {
  if (chunks.empty()) return;
  LiveSession& session = *session_;
  // Only the recording thread changes the sequence once the session runs.
  std::vector<std::uint64_t> sequences;
  sequences.reserve(chunks.size());
  std::uint64_t sequence = session.output.sequence();
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    sequence = next_sequence(sequence);
    sequences.push_back(sequence);
  }
  std::optional<std::uint64_t> journal_size = journal(chunks, sequences.front());

  // Into the scrollback only once on stable storage: a save's snapshot then
  // never lacks output that its deletion of the journal would take away.
  session.output.append(chunks, sequences.back());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    session.output.send_output(session.terminal_id, sequences[i], chunks[i]);
  }
  if (journal_size) checkpoint(*journal_size);
}

std::optional<std::uint64_t> OutputRecorder::journal(std::span<const std::string_view> chunks,
                                                     std::uint64_t first) {
  const std::string& id = session_->terminal_id;
  if (gap_) {
    auto saved = checkpoint_(CheckpointWait::wait);
    if (!saved) {
      diag::terminals("scrollback checkpoint failed: " + saved.error());
      return std::nullopt;
    }
    gap_ = false;
  }
  writer_.use_generation(journals_->begin_write(id));
  auto appended = writer_.append(chunks, first);
  journals_->end_write(id, appended ? first + chunks.size() - 1 : 0);
  if (!appended) {
    diag::terminals(appended.error());
    gap_ = true;
    return std::nullopt;
  }
  return *appended;
}

// Folds a full journal into the history. Another save under way means this
// terminal's output would wait for it, so the checkpoint is left to the
// next burst, unless the journal grew so far that recovery could refuse it.
void OutputRecorder::checkpoint(std::uint64_t journal_size) {
  if (journal_size < kJournalCheckpointBytes) return;
  const bool forced = journal_size >= kJournalForcedCheckpointBytes;
  auto saved = checkpoint_(forced ? CheckpointWait::wait : CheckpointWait::unless_busy);
  if (!saved) diag::terminals("scrollback checkpoint failed: " + saved.error());
}

}  // namespace corvanta
