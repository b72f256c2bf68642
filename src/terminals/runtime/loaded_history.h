// terminals.json, its journals and the device ID as start-up loads them,
// before it hands them to the runtime (`TerminalRuntime::install_history`).
#pragma once

#include <map>
#include <string>

#include "common/result.h"
#include "terminals/history/stored_output.h"
#include "terminals/history/terminal_record.h"

namespace corvanta {

struct LoadedHistory {
  std::map<std::string, TerminalRecord> registry;
  std::map<std::string, StoredOutput> output_store;  // journals already replayed
  std::string device_id;
};

/// Creates terminal-scrollback, reads and validates terminals.json, replays
/// the journals and loads or creates the terminal device ID. Modifies no
/// file on failure (a torn journal tail is the one repair it makes).
Result<LoadedHistory> load_history(const std::string& data_dir);

}  // namespace corvanta
