/*
 * Gives the rest of the program one object for the terminal runtime. Most methods pass the shared
 * state to a free function that does the checking and locking. A few work on the state directly:
 * they take the lock they need, copy the answer out and release it. Loaded history, hooks, emitter
 * and observer are put in place through the setters here, and the operations then read them from
 * the same state.
 */
#include "terminals/runtime/terminal_runtime.h"

#include <utility>

#include "common/secrets_equal.h"
#include "terminals/runtime/access_gate.h"
#include "terminals/runtime/context_transition.h"
#include "terminals/runtime/detect_providers.h"
#include "terminals/runtime/history_store.h"
#include "terminals/runtime/previous_run.h"
#include "terminals/runtime/reconcile.h"
#include "terminals/runtime/running_terminals.h"
#include "terminals/runtime/runtime_state.h"
#include "terminals/runtime/scope_cleanup.h"
#include "terminals/runtime/setup_terminal.h"
#include "terminals/runtime/terminal_archive.h"
#include "terminals/runtime/terminal_channel.h"
#include "terminals/runtime/terminal_create.h"
#include "terminals/runtime/terminal_discard.h"
#include "terminals/runtime/terminal_io.h"
#include "terminals/runtime/terminal_list.h"
#include "terminals/runtime/terminal_relaunch.h"

namespace corvanta {

// The state is shared, so it lives as long as its last holder, which need not be this object.
TerminalRuntime::TerminalRuntime(std::shared_ptr<RuntimeState> state) : state_(std::move(state)) {}

bool TerminalRuntime::enabled() const { return state_->enabled; }

// Replaces the registry and the stored output instead of merging into them. Each lock lasts for
// its own statement, so the stores change one after the other. Call this before the runtime is in
// use.
void TerminalRuntime::install_history(LoadedHistory&& history,
                                      std::optional<std::string> event_endpoint_url) {
  *state_->registry.lock() = std::move(history.registry);
  *state_->output_store.lock() = std::move(history.output_store);
  // Records are matched against this ID when they are listed, so it has to come from the same
  // history as the registry. It is set without a lock.
  state_->device_id = std::move(history.device_id);
  state_->event_endpoint_url = std::move(event_endpoint_url);
}

// Replaces the whole set of hooks without a lock, so install them before operations run. A hook
// may be left empty: discarding tests forget_questions before calling it.
void TerminalRuntime::set_question_hooks(QuestionHooks hooks) {
  state_->question_hooks = std::move(hooks);
}

Status TerminalRuntime::reconcile_stale(bool wait_for_groups) {
  return reconcile_stale_terminals(*state_, wait_for_groups);
}

// The namespace has to be written out, because the plain name would find this method and not the
// free function.
Status TerminalRuntime::save_history() { return corvanta::save_history(*state_); }

void TerminalRuntime::set_event_emitter(EventEmitter emitter) {
  state_->set_event_emitter(std::move(emitter));
}

// Replaces the current observer. terminal_prompt fetches it anew for each prompt, so a change
// takes effect from the next one.
void TerminalRuntime::set_observer(std::shared_ptr<TerminalObserver> observer) {
  state_->set_observer(std::move(observer));
}

// The caller gets shared ownership, so the observer stays valid while in use even if another is
// set. The result may be null.
std::shared_ptr<TerminalObserver> TerminalRuntime::observer() { return state_->observer(); }

void TerminalRuntime::emit(std::string_view event, const Json& payload) {
  state_->emit(event, payload);
}

// Not a plain read: stale records are reconciled first, so the call can change state and can fail
// for that reason.
Result<std::vector<TerminalRecord>> TerminalRuntime::list(std::string_view workspace_id) {
  return terminal_list(*state_, workspace_id);
}

Result<std::vector<TerminalRecord>> TerminalRuntime::running() {
  return terminal_running(*state_);
}

Result<TerminalRecord> TerminalRuntime::create(const CreateTerminalInput& input) {
  return terminal_create(*state_, input);
}

Result<TerminalRecord> TerminalRuntime::create_setup(const CreateSetupTerminalInput& input) {
  return terminal_create_setup(*state_, input);
}

// Safe to repeat in the sense that a terminal already running is returned as it is, with the given
// size ignored.
Result<TerminalRecord> TerminalRuntime::reopen(std::string_view terminal_id,
                                               std::optional<std::uint16_t> rows,
                                               std::optional<std::uint16_t> cols) {
  return terminal_reopen(*state_, terminal_id, rows, cols);
}

Result<TerminalRecord> TerminalRuntime::start_new(std::string_view terminal_id,
                                                  std::optional<std::uint16_t> rows,
                                                  std::optional<std::uint16_t> cols) {
  return terminal_start_new(*state_, terminal_id, rows, cols);
}

Result<TerminalRecord> TerminalRuntime::archive(std::string_view terminal_id) {
  return terminal_archive(*state_, terminal_id);
}

// Meant for records in the unknown state; the stored output is lost with the record.
Status TerminalRuntime::discard_unknown(std::string_view terminal_id) {
  return terminal_discard_unknown(*state_, terminal_id);
}

Result<TerminalRecord> TerminalRuntime::set_channel(std::string_view terminal_id,
                                                    std::string_view channel_id) {
  return set_terminal_channel(*state_, terminal_id, channel_id);
}

Status TerminalRuntime::write(std::string_view terminal_id, std::string_view data_base64) {
  return terminal_write(*state_, terminal_id, data_base64);
}

// Differs from write in that it takes plain text, adds the paste markers and the submitting CR,
// and informs the observer.
Status TerminalRuntime::prompt(std::string_view terminal_id, std::string_view prompt) {
  return terminal_prompt(*state_, terminal_id, prompt);
}

Status TerminalRuntime::resize(std::string_view terminal_id, std::uint16_t rows,
                               std::uint16_t cols) {
  return terminal_resize(*state_, terminal_id, rows, cols);
}

// The channel is moved along. It is kept for a live terminal and dropped for a stopped one.
Result<Json> TerminalRuntime::attach(std::string_view terminal_id,
                                     std::shared_ptr<TerminalChannel> channel) {
  return terminal_attach(*state_, terminal_id, std::move(channel));
}

Status TerminalRuntime::detach(std::string_view terminal_id, std::string_view subscription_id) {
  return terminal_detach(*state_, terminal_id, subscription_id);
}

Result<std::vector<ProviderInfo>> TerminalRuntime::detect_providers() {
  return corvanta::detect_providers(*state_);
}

// The ticket carries the scope and a lock, so keep it no longer than the work it covers.
Result<GateTicket> TerminalRuntime::gate() { return terminal_gate(*state_); }

// The principal lock is taken here and passed on, so it is held for the whole change.
Status TerminalRuntime::set_principal(const std::optional<std::string>& scope) {
  PrincipalLock principal(*state_);
  return set_terminal_principal(*state_, principal, scope);
}

// A transition is begun here and later ended by token through the methods below.
Result<TransitionBegun> TerminalRuntime::begin_transition(TransitionKind kind) {
  return terminal_begin_transition(*state_, kind);
}

Status TerminalRuntime::commit_transition(std::string_view token) {
  return terminal_commit_transition(*state_, token);
}

Status TerminalRuntime::cancel_transition(std::string_view token) {
  return terminal_cancel_transition(*state_, token);
}

Status TerminalRuntime::finalize_transition(std::string_view token) {
  return terminal_finalize_transition(*state_, token);
}

// Takes the operation lock that input, resizing and attaching also use, so those calls wait until
// the cleanup has returned.
Status TerminalRuntime::stop_all(StopReason reason) {
  OperationLock operation(*state_);
  return scope_cleanup(*state_, operation, std::nullopt, reason);
}

// Returns a copy, so later changes to the registry do not show in it. No gate or ownership check
// is made; the caller has to decide whether the record may be shown.
std::optional<TerminalRecord> TerminalRuntime::record(const std::string& terminal_id) {
  auto registry = state_->registry.lock();
  auto found = registry->find(terminal_id);
  if (found == registry->end()) return std::nullopt;
  return found->second;
}

// The change is given as a function so that it works on the current record, not on a copy fetched
// earlier that may be out of date.
Result<TerminalRecord> TerminalRuntime::update_record(
    const std::string& terminal_id, const std::function<void(TerminalRecord&)>& change) {
  return corvanta::update_record(*state_, terminal_id, change);
}

bool TerminalRuntime::is_live(const std::string& terminal_id) {
  return corvanta::is_live(*state_, terminal_id);
}

// A terminal without a stored token matches nothing, not even an empty one. The lock is held
// through the comparison because it reads the token inside the map.
bool TerminalRuntime::events_token_matches(const std::string& terminal_id,
                                           std::string_view token) {
  auto event_tokens = state_->event_tokens.lock();
  auto stored = event_tokens->find(terminal_id);
  return stored != event_tokens->end() && secrets_equal(stored->second, token);
}

// Uses the same three conditions as the list, but with the scope given by the caller and without
// the gate or reconciliation. Status is not looked at, so stopped and archived terminals are
// included. Without a match the set is empty.
std::set<std::string> TerminalRuntime::workspace_terminal_ids(std::string_view scope,
                                                              std::string_view workspace_id) {
  std::set<std::string> ids;
  auto registry = state_->registry.lock();
  for (const auto& [id, record] : *registry) {
    if (record.scope_id == scope && record.device_id == state_->device_id &&
        record.workspace_id == workspace_id) {
      ids.insert(id);
    }
  }
  return ids;
}

// The reference points into the shared state, so copy the text if it must outlive the runtime or a
// newly installed history.
const std::string& TerminalRuntime::device_id() const { return state_->device_id; }

// The new runtime has had no history installed yet. When enabled is false the object is still
// made, and calls such as write and attach answer with the disabled message.
std::shared_ptr<TerminalRuntime> make_terminal_runtime(bool enabled, const std::string& data_dir) {
  return std::make_shared<TerminalRuntime>(make_runtime_state(enabled, data_dir));
}

}  // namespace corvanta
