// A hosted terminal runtime for context transitions: the lifecycle fixture
// with live fake agents in two scopes, records left by an earlier run, real
// provider-event tables behind the runtime's hooks, and every emitted event.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lifecycle_fixture.h"
#include "terminals/questions/provider_questions.h"
#include "terminals/watchdog/process_identity.h"

namespace corvanta::testing {

inline constexpr const char* kScope1 = "scope-1";
inline constexpr const char* kScope2 = "scope-2";
inline constexpr const char* kPaused = "terminal access is paused during the account transition";
inline constexpr const char* kNotFound = "terminal transition reservation was not found";

/// A `sleep` in a process group of its own, standing in for the agent of an
/// earlier run; killed by its PID and reaped at the end.
class StrayGroup {
 public:
  /// `other_user`: runs as nobody, so a thread without CAP_KILL may not signal it.
  explicit StrayGroup(bool other_user = false);
  ~StrayGroup();
  StrayGroup(const StrayGroup&) = delete;
  StrayGroup& operator=(const StrayGroup&) = delete;

  pid_t pid() const { return pid_; }
  /// Its identity once it runs `sleep`; nullopt if that never happened.
  const std::optional<ProcessIdentity>& identity() const { return identity_; }
  /// True while a member of its group still runs.
  bool alive() const;

 private:
  pid_t pid_ = -1;
  std::optional<ProcessIdentity> identity_;
};

/// Runs `work` on a thread whose effective capabilities lack CAP_KILL, so
/// its signals reach only processes of its own user. False when the thread
/// could not drop it (then `work` did not run).
bool run_without_kill_capability(const std::function<void()>& work);

class TransitionTest : public LifecycleTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  AccessState access();
  /// Sets the access state directly (the principal commands are not under test).
  void set_access(std::optional<std::string> scope, bool open);

  /// A live fake agent created under `scope`, with this title.
  TerminalRecord live_terminal(const std::string& scope, const std::string& title);
  /// A record of an earlier run in `scope`: status running, launch guard 1,
  /// process ID and identity as given, created at `created_at`.
  TerminalRecord earlier_run(const std::string& scope, const std::string& title,
                             std::optional<ProcessIdentity> identity);
  /// A legacy record (no launch guard, no identity) left running: settled to
  /// unknown, it can never be accounted for.
  TerminalRecord legacy_record(const std::string& scope, const std::string& title);

  /// Stops every live terminal, so that a case of a table starts afresh.
  void stop_everything();

  bool has_event_token(const std::string& id);
  /// The record as terminals.json holds it now.
  std::optional<TerminalRecord> saved(const std::string& id);

  /// The IDs of the records announced with "corvanta-terminal-changed".
  std::vector<std::string> announced_ids();
  std::vector<Json> emitted(const std::string& event);
  void clear_emitted();

  /// Every call of the prune hook: the scope and the terminal IDs.
  std::vector<std::pair<std::optional<std::string>, std::set<std::string>>> prunes();

  /// The gate's error now, or "" when it opens.
  std::string gate_error();

  /// A normalised envelope of `kind` from the terminal's agent.
  ProviderEventEnvelope envelope(const TerminalRecord& record, const std::string& kind,
                                 const Json& event = {});

  std::shared_ptr<ProviderQuestions> questions_;

 private:
  std::mutex events_lock_;
  std::vector<std::pair<std::string, Json>> emitted_;
  std::vector<std::pair<std::optional<std::string>, std::set<std::string>>> prunes_;
};

}  // namespace corvanta::testing
