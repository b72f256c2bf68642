/*
 * Changes a terminal's channel by checking the text first, then access and ownership under the
 * operation lock, and finally updating the registered record by its ID.
 */
#include "terminals/runtime/terminal_channel.h"

#include "common/text.h"
#include "terminals/runtime/access_gate.h"
#include "terminals/runtime/history_store.h"
#include "terminals/runtime/runtime_state.h"

namespace corvanta {

Result<TerminalRecord> set_terminal_channel(RuntimeState& runtime, std::string_view terminal_id,
                                            std::string_view channel_id) {
  if (!runtime.enabled) return fail(std::string(kTerminalsDisabledMessage));
  auto channel = required_text(channel_id, "channel id", 512);
  if (!channel) return std::move(channel).take_error();
  OperationLock operation(runtime);
  auto scope = check_terminal_access(runtime);
  if (!scope) return std::move(scope).take_error();
  auto record = find_owned_terminal(runtime, *scope, terminal_id);
  if (!record) return record;
  // Compares with the checked text rather than the raw argument, so input that comes out equal to
  // the current channel causes no save.
  if (record->channel_id == *channel) return record;
  return update_record(runtime, record->id,
                       [&](TerminalRecord& changed) { changed.channel_id = *channel; });
}

}  // namespace corvanta
