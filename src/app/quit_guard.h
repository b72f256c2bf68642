// Quitting must neither leave agents running unseen nor stop them without
// the user's consent.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "shell/shell.h"
#include "terminals/runtime/terminal_runtime.h"

namespace corvanta {

class QuitGuard {
 public:
  QuitGuard(shell::Shell& shell, std::shared_ptr<TerminalRuntime> runtime,
            std::function<void()> stop_device_link);

  /// Installs itself as the shell's exit hooks.
  void install();

  /// Decides one exit request: true lets the application end. Reserves an
  /// "app_quit" transition, asks the UI when terminals would be stopped and
  /// commits. With no UI connected to ask, the request is turned down and a
  /// second request within `kConsentWindow` counts as consent: quitting
  /// never stops terminals silently and never becomes impossible.
  bool exit_requested();

  /// The final exit: stops the Device Link and whatever still runs.
  void exited();

  static constexpr std::chrono::seconds kConsentWindow{10};

 private:
  /// True for "Stop and quit"; false when the user declined or nobody could be asked.
  bool confirm(std::size_t count, const std::string& message);
  void inform(const std::string& title, const std::string& message);

  shell::Shell& shell_;
  std::shared_ptr<TerminalRuntime> runtime_;
  std::function<void()> stop_device_link_;
  std::mutex lock_;
  std::optional<std::chrono::steady_clock::time_point> unanswered_at_;
};

/// The confirmation text for the collected terminals' titles.
std::string quit_confirmation_message(const std::vector<std::string>& titles);

}  // namespace corvanta
