/*
 * Decides whether the application may quit while terminals are running, and does the stopping once
 * it really exits. A request reserves a transition on the runtime, asks for consent if that
 * transition lists terminals, then cancels or commits it by its token. The final exit is a
 * separate step that drops the device link and stops the remaining sessions. The time of the last
 * unanswered request is the only state kept between requests, and a mutex guards it.
 */
#include "app/quit_guard.h"

#include "common/diagnostics.h"

namespace corvanta {
namespace {

const char* const kStopAndQuit = "Stop and quit";

}  // namespace

std::string quit_confirmation_message(const std::vector<std::string>& titles) {
  const std::string count = titles.size() == 1
                                ? "1 active or recovery-needed terminal session"
                                : std::to_string(titles.size()) +
                                      " active or recovery-needed terminal sessions";
  std::string message = "Corvanta must settle " + count +
                        " before quitting. Running sessions stay ready to reopen; an uncertain "
                        "recovery record safely blocks quit.\n";
  for (const auto& title : titles) message += "\n\u2022 " + title;
  return message;
}

QuitGuard::QuitGuard(shell::Shell& shell, std::shared_ptr<TerminalRuntime> runtime,
                     std::function<void()> stop_device_link)
    : shell_(shell), runtime_(std::move(runtime)), stop_device_link_(std::move(stop_device_link)) {}

void QuitGuard::install() {
  // Both hooks capture this, so the guard has to outlive every call the shell can make to them.
  shell_.set_exit_requested_hook([this](shell::ExitKind) { return exit_requested(); });
  shell_.set_exit_hook([this](shell::ExitKind) { exited(); });
}

void QuitGuard::inform(const std::string& title, const std::string& message) {
  Json dialog = Json::object();
  dialog["kind"] = "message";
  dialog["title"] = title;
  dialog["message"] = message;
  shell_.notify_ui(dialog);
  diag::line("", title + ": " + message);
}

bool QuitGuard::confirm(std::size_t count, const std::string& message) {
  if (shell_.connected_clients() == 0) {
    std::lock_guard lock(lock_);
    auto now = std::chrono::steady_clock::now();
    // With a first request at 0 s, one at 8 s is consent, but one at 15 s is refused and starts a
    // new window from there. Clearing the time on consent means it can't be used twice.
    if (unanswered_at_ && now - *unanswered_at_ <= kConsentWindow) {
      unanswered_at_.reset();
      return true;  // asked twice with nobody to show the question to
    }
    unanswered_at_ = now;
    diag::line("", "Corvanta is keeping " + std::to_string(count) +
                       " terminal session(s) running. Confirm in the app at " + shell_.origin() +
                       ", or ask to quit again within " +
                       std::to_string(kConsentWindow.count()) +
                       " seconds to stop them and quit.");
    return false;
  }
  {
    // The user can answer now; an earlier unanswered request must not turn
    // a later one into consent once this answer is given (or refused).
    std::lock_guard lock(lock_);
    unanswered_at_.reset();
  }
  Json dialog = Json::object();
  dialog["kind"] = "confirm";
  dialog["title"] = "Stop terminals and quit?";
  dialog["message"] = message;
  dialog["buttons"] = Json::array({kStopAndQuit, "Cancel"});
  auto answer = shell_.ask_ui(dialog);
  // A missing answer, a non-string one or any other button counts as refusal.
  return answer && answer->is_string() && *answer == kStopAndQuit;
}

bool QuitGuard::exit_requested() {
  if (!runtime_ || !runtime_->enabled()) return true;
  // Reserving comes before asking, so the titles shown belong to the transition that is later
  // committed.
  auto begun = runtime_->begin_transition(TransitionKind::app_quit);
  if (!begun) {
    inform("Terminal transition in progress", begun.error());
    return false;
  }
  // With nothing to stop, the question is skipped and the transition commits directly.
  if (!begun->terminals.empty()) {
    std::vector<std::string> titles;
    for (const auto& record : begun->terminals) titles.push_back(record.title);
    if (!confirm(titles.size(), quit_confirmation_message(titles))) {
      (void)runtime_->cancel_transition(begun->token);
      return false;
    }
  }
  if (auto committed = runtime_->commit_transition(begun->token); !committed) {
    inform("Some terminals are still running", committed.error());
    return false;
  }
  // The committed reservation stays until the process ends, so nothing
  // starts meanwhile.
  return true;
}

void QuitGuard::exited() {
  // Runs before the runtime check, so the link is dropped even when terminals are disabled.
  if (stop_device_link_) stop_device_link_();
  // With terminals disabled no history is ever written.
  if (!runtime_ || !runtime_->enabled()) return;
  (void)runtime_->stop_all(StopReason::stopped_by_app_quit);
}

}  // namespace corvanta
