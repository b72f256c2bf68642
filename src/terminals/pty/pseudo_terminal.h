// Pseudo-terminals: open one of a given size and start a child in it as the
// leader of a new session whose controlling terminal it is.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace corvanta {

/// Rows and columns each clamped to 2..500.
std::uint16_t clamp_terminal_size(std::uint32_t value);

struct PseudoTerminal {
  UniqueFd master;         // close-on-exec
  UniqueFd slave;          // close-on-exec; kept open until the child has started
  std::string slave_path;  // what the child opens as its controlling terminal
};

/// Opens a pseudo-terminal of `rows` x `cols` (already clamped). Fails with
/// the operating system's error text.
Result<PseudoTerminal> open_pseudo_terminal(std::uint16_t rows, std::uint16_t cols);

struct ChildProgram {
  std::vector<std::string> argv;  // argv[0] is the program path
  std::vector<std::string> env;   // "NAME=value" entries
  std::string cwd;
};

/// Starts the child on the terminal: new session, controlling terminal,
/// standard streams on the terminal, with the hygiene of every child
/// (common/child_process.h). Fails with the exec or chdir error text when
/// the child could not start. The caller closes its copy of the slave
/// afterwards.
Result<pid_t> spawn_in_pseudo_terminal(const PseudoTerminal& terminal, const ChildProgram& child);

/// Sets the window size; returns 0 or an errno value.
int resize_pseudo_terminal(int master, std::uint16_t rows, std::uint16_t cols);

}  // namespace corvanta
