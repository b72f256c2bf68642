// Input and output of a live terminal: raw input, prompts, resizing, and
// attaching user-interface channels to its output.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "terminals/runtime/live_session.h"
#include "terminals/runtime/runtime_private.h"
#include "terminals/runtime/runtime_state.h"

namespace corvanta {

/// Input per write or prompt.
inline constexpr std::size_t kTerminalInputLimit = 262144;

/// Writes raw input given in standard Base64.
Status terminal_write(RuntimeState& runtime, std::string_view terminal_id,
                      std::string_view data_base64);

/// Types `prompt` as a bracketed paste (CR LF and CR become LF) and submits
/// it with CR; then tells the observer with the prompt as given.
Status terminal_prompt(RuntimeState& runtime, std::string_view terminal_id,
                       std::string_view prompt);

/// Resizes the terminal, rows and columns each clamped to 2..500.
Status terminal_resize(RuntimeState& runtime, std::string_view terminal_id,
                       std::uint16_t rows, std::uint16_t cols);

/// {"subscriptionId","terminal","outputBase64","sequence"}; the channel
/// receives every later chunk of a live terminal.
Result<Json> terminal_attach(RuntimeState& runtime, std::string_view terminal_id,
                             std::shared_ptr<TerminalChannel> channel);

/// Removes a subscription; unknown IDs and terminals not running are fine.
Status terminal_detach(RuntimeState& runtime, std::string_view terminal_id,
                       std::string_view subscription_id);

/// The bracketed paste that terminal_prompt writes.
std::string bracketed_prompt(std::string_view prompt);

}  // namespace corvanta
