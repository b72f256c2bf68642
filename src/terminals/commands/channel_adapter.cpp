/*
 * Builds the JSON message for one chunk of terminal output, base64-encoded because raw terminal
 * bytes need not be valid UTF-8, which JSON text requires.
 */
#include "terminals/commands/channel_adapter.h"

#include <utility>

#include "common/base64.h"

namespace corvanta {

Json terminal_output_message(const std::string& terminal_id, std::uint64_t sequence,
                             std::string_view chunk) {
  Json data = Json::object();
  data["terminalId"] = terminal_id;
  data["sequence"] = sequence;
  data["dataBase64"] = base64_encode(chunk);
  Json event = Json::object();
  event["event"] = "output";
  event["data"] = std::move(data);
  return event;
}

}  // namespace corvanta
