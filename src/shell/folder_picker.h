// Asking the user to choose a folder: in the window's own chooser when the
// window is open, otherwise through the user interface that asked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"

namespace corvanta::shell {

class Shell;

struct FolderPickRequest {
  std::string title = "Choose a folder";
  std::optional<std::string> start_folder;
};

/// The folder the user chose, or nullopt when they cancelled. Without an
/// open window the UI client of `connection` (0: the newest one) is asked
/// with {"kind":"pick_folder","title":...,"defaultPath":...}; a non-empty
/// string answer is the folder, anything else a cancel. Fails with
/// "folder picker is unavailable: no window is open and no user interface
/// is connected" when nobody can be asked, and with "folder picker is
/// unavailable: the user interface went away before answering" when the
/// asked client leaves first. Waits for the user: call it on a worker.
Result<std::optional<std::string>> pick_folder(Shell& shell, const FolderPickRequest& request,
                                               std::uint64_t connection);

}  // namespace corvanta::shell
