#include "terminals/runtime/terminal_runtime.h"

namespace corvanta {

OperationLock::OperationLock(TerminalRuntime& runtime) : lock_(runtime.operation_lock) {}

void TerminalRuntime::set_event_emitter(EventEmitter emitter) {
  std::lock_guard lock(hooks_lock_);
  emitter_ = std::move(emitter);
}

void TerminalRuntime::set_observer(std::shared_ptr<TerminalObserver> observer) {
  std::lock_guard lock(hooks_lock_);
  observer_ = std::move(observer);
}

std::shared_ptr<TerminalObserver> TerminalRuntime::observer() {
  std::lock_guard lock(hooks_lock_);
  return observer_;
}

void TerminalRuntime::emit(std::string_view event, const Json& payload) {
  EventEmitter emitter;
  {
    std::lock_guard lock(hooks_lock_);
    emitter = emitter_;
  }
  if (emitter) emitter(event, payload);
}

std::shared_ptr<TerminalRuntime> make_terminal_runtime(bool enabled, const std::string& data_dir) {
  auto runtime = std::make_shared<TerminalRuntime>();
  runtime->enabled = enabled;
  runtime->data_dir = data_dir;
  runtime->history_path = data_dir + "/terminals.json";
  runtime->scrollback_dir = data_dir + "/terminal-scrollback";
  return runtime;
}

}  // namespace corvanta
