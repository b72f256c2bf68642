/*
 * Stops the terminals of one scope, or of the whole device when no scope is given, and settles
 * their records. Records copied from the registry are split into sessions of this run and groups
 * left by an earlier one; the earlier groups are stopped first, and results are written back to
 * the registry by ID. Until those groups are dealt with, a failure gives up and puts the sessions
 * back. After that, a session that will not stop is only counted, and the count becomes the error
 * at the end.
 */
#include "terminals/runtime/scope_cleanup.h"

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "common/clock.h"
#include "terminals/runtime/history_store.h"
#include "terminals/runtime/running_terminals.h"
#include "terminals/runtime/runtime_state.h"
#include "terminals/runtime/session_stop.h"
#include "terminals/watchdog/process_group.h"

namespace corvanta {
namespace {

const char* const kNotDrained = "terminal stopped, but its final output did not finish draining";

void mark_stopped(TerminalRecord& record, StopReason reason, std::uint64_t now) {
  end_run(record, TerminalStatus::stopped, now);
  record.stop_reason = reason;
  record.archived_at.reset();
}

std::string join_titles(const std::vector<std::string>& titles) {
  std::string out;
  for (const auto& title : titles) {
    if (!out.empty()) out += ", ";
    out += title;
  }
  return out;
}

std::string count_failure(std::size_t count, const char* what) {
  return "could not confirm " + std::to_string(count) + " " + what + " stopped";
}

class ScopeCleanup {
 public:
  ScopeCleanup(RuntimeState& runtime, OperationLock& operation,
               const std::optional<std::string>& scope, StopReason reason)
      : runtime_(runtime), operation_(operation), scope_(scope), reason_(reason) {}

  Status run() {
    wait_for_stops_elsewhere();
    take_scope_sessions();
    // Comes before both stopping steps, so a refusal leaves the processes running; the sessions
    // have only changed tables, and give_up moves them back.
    if (auto checked = check_recovery_records(); !checked) return give_up(checked);
    if (auto stale = stop_earlier_runs(); !stale) return give_up(stale);
    stop_this_runs_sessions();
    // No give_up from here on: settling ends the stops itself and hands back the sessions that
    // stayed live.
    if (auto settled = settle_stopped_sessions(); !settled) return settled;
    prune_provider_events();
    if (failed_stops_ > 0) return fail(count_failure(failed_stops_, "terminal process tree(s)"));
    return {};
  }

 private:
  // Without a scope, every record of this device matches, whatever its scope_id.
  bool in_scope(const TerminalRecord& record) const {
    return record.device_id == runtime_.device_id && (!scope_ || record.scope_id == *scope_);
  }

  // Terminals of the scope that another operation is stopping (an exit
  // watcher, an archive) are settled by it first, so that this cleanup sees
  // their records as they end up.
  void wait_for_stops_elsewhere() {
    std::set<std::string> ids;
    {
      auto registry = runtime_.registry.lock();
      for (const auto& [id, record] : *registry) {
        if (in_scope(record)) ids.insert(id);
      }
    }
    wait_for_other_stops(runtime_, operation_,
                         [&](const std::string& id) { return ids.count(id) > 0; });
  }

  // The scope's records, and its live sessions moved to the stopping table.
  void take_scope_sessions() {
    {
      // Read only after the wait, since a stop that finished elsewhere may have changed these
      // records.
      auto registry = runtime_.registry.lock();
      for (const auto& [id, record] : *registry) {
        if (in_scope(record)) records_.push_back(record);
      }
    }
    std::vector<std::string> ids;
    for (const auto& record : records_) ids.push_back(record.id);
    taken_ = begin_stops(runtime_, operation_, ids);
    for (const auto& session : taken_) taken_ids_.insert(session->terminal_id);
  }

  // Records that aren't live but may still run, without a provable
  // identity, block everything before anything is signalled.
  Status check_recovery_records() {
    std::vector<std::string> titles;
    for (const auto& record : records_) {
      // With live passed as false, a record whose identified group is gone is skipped, while one
      // without an identity but with status unknown goes on and blocks by its title.
      if (taken_ids_.count(record.id) || !counts_as_running(record, false)) continue;
      if (!record.process_identity ||
          guarded_group_state(*record.process_identity) == GroupState::orphaned) {
        titles.push_back(record.title);
      } else {
        // Points into records_, which must not grow or be reordered from here on.
        stale_.push_back(&record);
      }
    }
    if (titles.empty()) return {};
    return fail(
        "cannot change terminal context until these recovery records are inspected and "
        "discarded: " + join_titles(titles));
  }

  // Groups left by an earlier run, proven to be ours, stopped together.
  Status stop_earlier_runs() {
    if (stale_.empty()) return {};
    std::set<std::string> stale_ids;
    std::vector<ProcessIdentity> identities;
    for (const TerminalRecord* record : stale_) {
      stale_ids.insert(record->id);
      // The recovery check lets only records with an identity into stale_, so this dereference
      // holds. The order must stay that of stale_, because signalled[i] is read as the result for
      // stale_[i].
      identities.push_back(*record->process_identity);
    }
    // Entered as stopping before the operation lock is let go, so that no other operation touches
    // these terminals during the wait.
    begin_record_stops(runtime_, operation_, stale_ids);
    operation_.unlock_for_wait();
    std::vector<Status> signalled =
        signal_guarded_groups(identities, runtime_.timeouts.group_stop);
    operation_.lock_again();
    end_stops(runtime_, std::vector<std::string>(stale_ids.begin(), stale_ids.end()));

    std::size_t failures = 0;
    {
      auto registry = runtime_.registry.lock();
      const std::uint64_t now = now_millis();
      for (std::size_t i = 0; i < stale_.size(); ++i) {
        // The copy in records_ may be out of date after the wait, so the entry is looked up again,
        // and a record removed meanwhile is skipped.
        auto it = registry->find(stale_[i]->id);
        if (it == registry->end()) continue;
        if (!signalled[i]) {
          ++failures;
          it->second.status = TerminalStatus::unknown;
          it->second.updated_at = now;
          it->second.last_error = signalled[i].error();
        } else {
          mark_stopped(it->second, reason_, now);
          it->second.last_error.reset();
        }
      }
    }
    // Saved before failures are reported, so the unknown status and its error are kept although
    // the cleanup then gives up. With 3 groups and 1 failure, 2 records become stopped and the
    // error counts 1.
    if (auto saved = save_history(runtime_); !saved) return saved;
    if (failures > 0) return fail(count_failure(failures, "stale terminal process tree(s)"));
    return {};
  }

  void stop_this_runs_sessions() {
    std::vector<StopOutcome> outcomes = stop_sessions(runtime_, operation_, taken_);
    for (std::size_t i = 0; i < taken_.size(); ++i) {
      // outcomes[i] belongs to taken_[i]. Settling looks each one up with at(), which throws if a
      // taken session has no entry.
      outcomes_.emplace(taken_[i]->terminal_id, std::move(outcomes[i]));
    }
  }

  // Records of the stopped sessions, saved before the stops end; a session
  // that would not stop stays live and says why.
  Status settle_stopped_sessions() {
    std::vector<std::shared_ptr<LiveSession>> still_live;
    for (const auto& session : taken_) {
      if (outcomes_.at(session->terminal_id)) {
        retire_session(runtime_, session->terminal_id);
      } else {
        ++failed_stops_;
        still_live.push_back(session);
      }
    }
    std::vector<TerminalRecord> changed;
    if (!taken_.empty()) {
      auto registry = runtime_.registry.lock();
      const std::uint64_t now = now_millis();
      for (const auto& [id, stopped] : outcomes_) {
        auto it = registry->find(id);
        if (it == registry->end()) continue;
        TerminalRecord& record = it->second;
        if (stopped) {
          mark_stopped(record, reason_, now);
          // An outcome has two layers: an error means the stop failed, while a value tells whether
          // the output drained. A value of false thus gives a stopped record that carries
          // kNotDrained.
          record.last_error = *stopped ? std::nullopt : std::optional<std::string>(kNotDrained);
        } else {
          record.status = TerminalStatus::running;
          record.updated_at = now;
          record.last_error = stopped.error();
        }
        changed.push_back(record);
      }
    }
    end_stops(runtime_, std::vector<std::string>(taken_ids_.begin(), taken_ids_.end()),
              still_live);
    for (const auto& record : changed) announce_record(runtime_, record);
    return save_history(runtime_);
  }

  // Only when everything stopped: the provider-event tables forget the scope.
  void prune_provider_events() {
    if (failed_stops_ > 0 || !runtime_.question_hooks.prune_provider_events) return;
    // Takes in all the scope's records, also those that had nothing left to stop.
    std::set<std::string> ids;
    for (const auto& record : records_) ids.insert(record.id);
    runtime_.question_hooks.prune_provider_events(scope_, ids);
  }

  // Puts the taken sessions back, unstopped, and returns the failure.
  Status give_up(Status failure) {
    end_stops(runtime_, std::vector<std::string>(taken_ids_.begin(), taken_ids_.end()), taken_);
    return failure;
  }

  RuntimeState& runtime_;
  OperationLock& operation_;
  // Held by reference, so the caller's scope must outlive this object.
  const std::optional<std::string>& scope_;
  const StopReason reason_;
  std::vector<TerminalRecord> records_;
  std::vector<std::shared_ptr<LiveSession>> taken_;
  std::set<std::string> taken_ids_;
  std::vector<const TerminalRecord*> stale_;
  std::map<std::string, StopOutcome> outcomes_;
  std::size_t failed_stops_ = 0;
};

}  // namespace

Status scope_cleanup(RuntimeState& runtime, OperationLock& operation,
                     const std::optional<std::string>& scope, StopReason reason) {
  return ScopeCleanup(runtime, operation, scope, reason).run();
}

}  // namespace corvanta
