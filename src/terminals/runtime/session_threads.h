// A live session's threads: the pump, whose bursts the output recorder
// journals and shows, and the exit watcher, which settles the terminal when
// its supervisor exits.
#pragma once

#include <memory>

#include "terminals/runtime/runtime_private.h"

namespace corvanta {

struct RuntimeState;
class LiveSession;
class OutputRecorder;

/// The recorder of the session's output: it journals into the runtime's
/// journals and checkpoints by saving the runtime's history.
std::shared_ptr<OutputRecorder> make_output_recorder(const std::shared_ptr<RuntimeState>& runtime,
                                                     const std::shared_ptr<LiveSession>& session);

/// Starts the pump and the exit watcher threads of a session that is
/// already in the live-session table. Both hold the runtime and the session
/// until they end.
void start_session_threads(const std::shared_ptr<RuntimeState>& runtime,
                           const std::shared_ptr<LiveSession>& session);

}  // namespace corvanta
