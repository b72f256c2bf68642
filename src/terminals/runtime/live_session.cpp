#include "terminals/runtime/live_session.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "common/clock.h"
#include "common/diagnostics.h"
#include "terminals/runtime/history_store.h"
#include "terminals/runtime/scrollback_journal.h"
#include "terminals/runtime/terminal_runtime.h"
#include "terminals/watchdog/process_group.h"
#include "terminals/watchdog/supervisor_link.h"

namespace corvanta {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kReadSize = 8192;

std::uint64_t next_sequence(std::uint64_t sequence) {
  return sequence == UINT64_MAX ? sequence : sequence + 1;
}

void run_output_reader(std::shared_ptr<TerminalRuntime> runtime,
                       std::shared_ptr<LiveSession> session, UniqueFd reader) {
  std::vector<char> buffer(kReadSize);
  for (;;) {
    ssize_t n = ::read(reader.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once every holder of the terminal has gone
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    std::uint64_t sequence;
    std::optional<Result<std::uint64_t>> appended;
    {
      // The save lock first: no chunk lands between a save's snapshot and
      // the deletion of the journal it belongs to.
      std::lock_guard save(runtime->history_save_lock);
      std::lock_guard output(session->output.lock);
      sequence = next_sequence(session->output.sequence);
      appended = append_journal_frame(runtime->data_dir, session->terminal_id, chunk, sequence);
      session->output.ring.append(chunk);
      session->output.sequence = sequence;
    }
    if (!*appended) diag::terminals(appended->error());
    session->broadcast(output_event(session->terminal_id, sequence, chunk));
    if (*appended && **appended >= kJournalCheckpointBytes) {
      auto saved = save_history(*runtime);
      if (!saved) diag::terminals("scrollback checkpoint failed: " + saved.error());
    }
  }
  session->mark_drained();
}

// Waits for a group whose leader has gone to finish on its own.
bool wait_for_group_gone(std::uint32_t group, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (!process_group_exists(group)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(25ms);
  }
}

// Makes sure nothing of the session's process group is left; the failure
// message when that can't be confirmed.
std::optional<std::string> confirm_group_stopped(LiveSession& session) {
  switch (guarded_group_state(session.supervisor)) {
    case GroupState::gone:
      return std::nullopt;
    case GroupState::live: {
      auto stopped = signal_guarded_group(session.supervisor);
      if (!stopped) return stopped.error();
      session.wait_exited(2s);
      return std::nullopt;
    }
    case GroupState::orphaned:
      if (wait_for_group_gone(session.supervisor.process_group_id, 10s)) return std::nullopt;
      return "the supervisor exited, but its guarded process group did not finish stopping";
  }
  return std::nullopt;
}

void store_session_output(TerminalRuntime& runtime, LiveSession& session) {
  StoredOutput stored;
  {
    std::lock_guard output(session.output.lock);
    stored.bytes = session.output.ring.contents();
    stored.sequence = session.output.sequence;
  }
  std::lock_guard store(runtime.output_store_lock);
  runtime.output_store[session.terminal_id] = std::move(stored);
}

bool is_current(TerminalRuntime& runtime, const LiveSession& session) {
  std::lock_guard lock(runtime.sessions_lock);
  auto it = runtime.sessions.find(session.terminal_id);
  return it != runtime.sessions.end() && it->second->instance_id == session.instance_id;
}

// The exit recorded on the record; an archived record is left as it is.
void record_exit(TerminalRuntime& runtime, const std::string& terminal_id,
                 std::optional<std::uint32_t> exit_code, bool drained) {
  std::optional<TerminalRecord> copy;
  {
    std::lock_guard lock(runtime.registry_lock);
    auto it = runtime.registry.find(terminal_id);
    if (it == runtime.registry.end()) return;
    TerminalRecord& record = it->second;
    if (record.status != TerminalStatus::archived) {
      record.status = TerminalStatus::exited;
      record.stop_reason.reset();
      record.exit_code = exit_code;
      record.updated_at = now_millis();
      record.process_id.reset();
      record.process_identity.reset();
      record.run_nonce.reset();
      if (!record.provider_session_established) record.provider_session_id.reset();
      record.last_error = drained ? std::nullopt
                                  : std::optional<std::string>(
                                        "terminal exited, but its final output did not finish "
                                        "draining");
    }
    copy = record;
  }
  auto saved = save_history(runtime);
  if (!saved) {
    diag::terminals(saved.error());
    return;
  }
  announce_record(runtime, *copy);
}

void run_exit_watcher(std::shared_ptr<TerminalRuntime> runtime,
                      std::shared_ptr<LiveSession> session) {
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(session->supervisor_pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  std::optional<std::uint32_t> exit_code;
  if (waited == session->supervisor_pid && WIFEXITED(status)) {
    exit_code = static_cast<std::uint32_t>(WEXITSTATUS(status));
  }
  session->mark_exited();

  std::lock_guard operation(runtime->operation_lock);
  if (!is_current(*runtime, *session)) return;  // another operation owns the teardown

  auto failure = confirm_group_stopped(*session);
  if (failure) {
    // The record stays failed with its identity, so that reconciliation
    // keeps watching the group until it is really gone.
    auto updated = update_record(*runtime, session->terminal_id, [&](TerminalRecord& record) {
      record.status = TerminalStatus::failed;
      record.last_error =
          "the provider exited, but its process tree could not be confirmed stopped: " + *failure;
    });
    if (!updated) diag::terminals(updated.error());
  }

  release_supervisor(*session);
  bool drained = session->wait_drained(5s);

  {
    std::lock_guard lock(runtime->sessions_lock);
    auto it = runtime->sessions.find(session->terminal_id);
    if (it == runtime->sessions.end() || it->second->instance_id != session->instance_id) return;
    runtime->sessions.erase(it);
  }
  {
    std::lock_guard lock(runtime->event_tokens_lock);
    runtime->event_tokens.erase(session->terminal_id);
  }
  if (runtime->forget_questions) runtime->forget_questions(session->terminal_id);
  store_session_output(*runtime, *session);
  session->broadcast(exited_event(session->terminal_id, exit_code));
  if (!failure) record_exit(*runtime, session->terminal_id, exit_code, drained);
}

}  // namespace

void LiveSession::mark_exited() {
  {
    std::lock_guard lock(flags_lock_);
    exited_ = true;
  }
  flags_changed_.notify_all();
}

void LiveSession::mark_drained() {
  {
    std::lock_guard lock(flags_lock_);
    drained_ = true;
  }
  flags_changed_.notify_all();
}

bool LiveSession::wait_exited(std::chrono::milliseconds timeout) {
  std::unique_lock lock(flags_lock_);
  return flags_changed_.wait_for(lock, timeout, [&] { return exited_; });
}

bool LiveSession::wait_drained(std::chrono::milliseconds timeout) {
  std::unique_lock lock(flags_lock_);
  return flags_changed_.wait_for(lock, timeout, [&] { return drained_; });
}

void LiveSession::broadcast(const Json& message) {
  std::vector<std::pair<std::string, std::shared_ptr<TerminalChannel>>> targets;
  {
    std::lock_guard lock(subscribers_lock);
    targets.assign(subscribers.begin(), subscribers.end());
  }
  std::vector<std::string> refused;
  for (const auto& [id, channel] : targets) {
    if (!channel->send(message)) refused.push_back(id);
  }
  if (refused.empty()) return;
  std::lock_guard lock(subscribers_lock);
  for (const auto& id : refused) subscribers.erase(id);
}

Json output_event(const std::string& terminal_id, std::uint64_t sequence, std::string_view chunk) {
  Json data = Json::object();
  data["terminalId"] = terminal_id;
  data["sequence"] = sequence;
  data["dataBase64"] = base64_encode(chunk);
  Json event = Json::object();
  event["event"] = "output";
  event["data"] = std::move(data);
  return event;
}

Json exited_event(const std::string& terminal_id, std::optional<std::uint32_t> exit_code) {
  Json data = Json::object();
  data["terminalId"] = terminal_id;
  data["exitCode"] = exit_code ? Json(*exit_code) : Json(nullptr);
  Json event = Json::object();
  event["event"] = "exited";
  event["data"] = std::move(data);
  return event;
}

void start_session_threads(const std::shared_ptr<TerminalRuntime>& runtime,
                           const std::shared_ptr<LiveSession>& session, UniqueFd reader) {
  std::thread(run_output_reader, runtime, session, std::move(reader)).detach();
  std::thread(run_exit_watcher, runtime, session).detach();
}

void release_supervisor(LiveSession& session) {
  std::lock_guard lock(session.lease_lock);
  release_supervisor(session.lease.get());
}

Result<bool> stop_live_session(TerminalRuntime& runtime, LiveSession& session) {
  auto stopped = signal_guarded_group(session.supervisor);
  if (!stopped) return std::move(stopped).take_error();
  session.wait_exited(2s);
  release_supervisor(session);
  bool drained = session.wait_drained(5s);
  store_session_output(runtime, session);
  return drained;
}

}  // namespace corvanta
