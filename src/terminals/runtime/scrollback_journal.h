// Per-terminal journals of output chunks, flushed before they are shown and
// folded into terminals.json at each save.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/result.h"
#include "terminals/runtime/terminal_record.h"
#include "terminals/runtime/terminal_runtime.h"

namespace corvanta {

/// A journal this large is folded into the history by a save.
inline constexpr std::uint64_t kJournalCheckpointBytes = 2097152;

/// {data_dir}/terminal-scrollback/{id}.journal for IDs of 1 to 200 ASCII
/// letters, digits, "_" and "-"; otherwise fails with "terminal ID was not
/// safe for scrollback persistence".
Result<std::string> journal_path(const std::string& data_dir, std::string_view terminal_id);

/// Appends one frame (creating the journal with its magic when empty) and
/// flushes it to stable storage. Returns the journal's size afterwards.
/// Callers hold the history save lock.
Result<std::uint64_t> append_journal_frame(const std::string& data_dir,
                                           std::string_view terminal_id, std::string_view chunk,
                                           std::uint64_t sequence);

/// Replays every record's journal on top of `output_store`, repairing torn
/// tails; any other problem fails with its message.
Status recover_journals(const std::string& data_dir,
                        const std::map<std::string, TerminalRecord>& registry,
                        std::map<std::string, StoredOutput>& output_store);

}  // namespace corvanta
