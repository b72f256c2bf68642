/*
 * Builds the runtime's shared state and hands out its private mutexes through the lock types. The
 * emitter and observer have a mutex of their own, so replacing them needs none of those locks.
 */
#include "terminals/runtime/runtime_state.h"

namespace corvanta {

OperationLock::OperationLock(RuntimeState& runtime) : lock_(runtime.operation_lock_) {}

PrincipalLock::PrincipalLock(RuntimeState& runtime) : lock_(runtime.principal_lock_) {}

SaveLock::SaveLock(RuntimeState& runtime) : lock_(runtime.history_save_lock_) {}

std::optional<SaveLock> SaveLock::try_take(RuntimeState& runtime) {
  std::unique_lock lock(runtime.history_save_lock_, std::try_to_lock);
  // An unowned lock must not end up in a SaveLock, whose existence is the proof that the mutex is
  // held.
  if (!lock.owns_lock()) return std::nullopt;
  return SaveLock(std::move(lock));
}

void RuntimeState::set_event_emitter(EventEmitter emitter) {
  std::lock_guard lock(hooks_lock_);
  emitter_ = std::move(emitter);
}

void RuntimeState::set_observer(std::shared_ptr<TerminalObserver> observer) {
  std::lock_guard lock(hooks_lock_);
  observer_ = std::move(observer);
}

std::shared_ptr<TerminalObserver> RuntimeState::observer() {
  std::lock_guard lock(hooks_lock_);
  return observer_;
}

void RuntimeState::emit(std::string_view event, const Json& payload) {
  // The copy is called after the mutex is released, so an emitter may itself set a new emitter
  // without deadlock.
  EventEmitter emitter;
  {
    std::lock_guard lock(hooks_lock_);
    emitter = emitter_;
  }
  if (emitter) emitter(event, payload);
}

std::shared_ptr<RuntimeState> make_runtime_state(bool enabled, const std::string& data_dir) {
  auto runtime = std::make_shared<RuntimeState>();
  runtime->enabled = enabled;
  runtime->data_dir = data_dir;
  runtime->history_path = data_dir + "/terminals.json";
  runtime->scrollback_dir = data_dir + "/terminal-scrollback";
  return runtime;
}

}  // namespace corvanta
