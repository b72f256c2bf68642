// Start-up of the windowed application after the shell: event listener, data
// directory and history, question tables and receiver, recovery, Device Link.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "device_link/link_controller.h"
#include "terminals/event_receiver/event_receiver.h"
#include "terminals/questions/provider_questions.h"
#include "terminals/runtime/terminal_runtime.h"

namespace corvanta {

/// What start-up leaves behind for the rest of the application run.
struct AppState {
  std::string data_dir;
  std::shared_ptr<TerminalRuntime> runtime;  // empty tables when terminals are disabled
  std::shared_ptr<ProviderQuestions> questions;
  std::unique_ptr<EventReceiver> event_receiver;  // absent when disabled or it failed to start
  // Absent when its installation ID could not be prepared.
  std::shared_ptr<device_link::DeviceLinkController> device_link;
};

/// CORVANTA_ENABLE_DESKTOP_TERMINALS trimmed and lower-cased is "1" or "true".
bool terminals_enabled(const char* value);

/// Runs start-up; a failure message stops the application and leaves
/// terminals.json untouched.
Result<std::unique_ptr<AppState>> run_startup();

}  // namespace corvanta
