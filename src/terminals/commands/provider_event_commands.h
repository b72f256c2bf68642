// The user interface's commands for provider events: listing, answering
// and resolving them.
#pragma once

#include <memory>

#include "shell/shell.h"
#include "terminals/questions/provider_questions.h"
#include "terminals/runtime/terminal_runtime.h"

namespace corvanta {

/// Registers terminal_provider_events, terminal_answer_event and
/// terminal_resolve_provider_event on the blocking worker pool; each fails
/// with the disabled message first while terminals are disabled.
void register_provider_event_commands(shell::Shell& shell, std::shared_ptr<TerminalRuntime> runtime,
                                      std::shared_ptr<ProviderQuestions> questions);

}  // namespace corvanta
