// Per-terminal journals of output chunks, flushed before they are shown and
// folded into terminals.json at each save.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"
#include "terminals/history/stored_output.h"
#include "terminals/history/terminal_record.h"

namespace corvanta {

/// A journal this large is folded into the history by a save.
inline constexpr std::uint64_t kJournalCheckpointBytes = 2097152;
/// A journal this large is folded in even when it must wait for another
/// save; well below the 16 MiB that recovery accepts.
inline constexpr std::uint64_t kJournalForcedCheckpointBytes = 8388608;

/// {data_dir}/terminal-scrollback/{id}.journal for IDs of 1 to 200 ASCII
/// letters, digits, "_" and "-"; otherwise fails with "terminal ID was not
/// safe for scrollback persistence".
Result<std::string> journal_path(const std::string& data_dir, std::string_view terminal_id);

/// One terminal's journal as its output reader writes it; the file stays
/// open between appends. Threads: one thread at a time.
class JournalWriter {
 public:
  JournalWriter(std::string data_dir, std::string terminal_id);

  /// Appends one frame per chunk, numbered on from `first_sequence`
  /// (creating the journal with its magic when empty), and covers them all
  /// with one flush to stable storage. Returns the journal's size
  /// afterwards. A failed append leaves no part of its frames behind.
  Result<std::uint64_t> append(std::span<const std::string_view> chunks,
                               std::uint64_t first_sequence);

  /// Closes the file when `generation` is not the one it was opened under
  /// (a save deleted it), so that the next append creates it anew.
  void use_generation(std::uint64_t generation);

 private:
  Status open_file();

  std::string data_dir_;
  std::string terminal_id_;
  UniqueFd fd_;
  std::uint64_t size_ = 0;  // of the open file
  std::uint64_t generation_ = 0;
  std::string headers_;  // the frames' headers, reused between appends
};

/// Appends one frame and flushes it, opening and closing the journal.
/// Returns the journal's size afterwards.
Result<std::uint64_t> append_journal_frame(const std::string& data_dir,
                                           std::string_view terminal_id, std::string_view chunk,
                                           std::uint64_t sequence);

/// Replays every record's journal on top of `output_store`, repairing torn
/// tails; any other problem fails with its message.
Status recover_journals(const std::string& data_dir,
                        const std::map<std::string, TerminalRecord>& registry,
                        std::map<std::string, StoredOutput>& output_store);

}  // namespace corvanta
