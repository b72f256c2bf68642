// The kernel's process table as /proc shows it: who each process's parent,
// group and session are, and whether it still runs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace corvanta {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  std::uint64_t start_ticks = 0;  // clock ticks after boot; tells a reused ID apart
  bool running = false;           // false for a process that has ended (a zombie)
};

/// One reading of /proc/{pid}/stat; nullopt when the process is gone.
std::optional<ProcessEntry> read_process_entry(pid_t pid);

/// Every process /proc lists, each read once (not one atomic picture).
std::vector<ProcessEntry> read_process_table();

}  // namespace corvanta
