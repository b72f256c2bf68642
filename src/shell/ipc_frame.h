// Decoding one /ipc text frame from the UI, so that every frame carrying an
// id gets its one reply even when it cannot be decoded.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace corvanta::shell {

/// Arrays and objects nested in each other that a frame may hold, counting
/// the frame itself; the event receiver allows the same. Deeper frames are
/// refused before any of their value is built or copied.
inline constexpr std::size_t kIpcFrameDepthLimit = 128;

struct IpcFrame {
  /// The frame as a JSON value (any type) when it decoded.
  std::optional<Json> value;
  /// For a frame that did not decode: its top-level "id" (an integer or a
  /// string) when it had one and was not an answer ("response"), and the
  /// reply text: "invalid args for command `{cmd}`: {reason}" when the fault
  /// lies in "args" of a named command, else "invalid request: {reason}",
  /// the reason as the strict decoder words it ("duplicate field `rows`").
  std::optional<Json> id;
  std::string error;
};

/// Never recurses per level of the text, so any frame is safe to decode.
IpcFrame decode_ipc_frame(std::string_view text);

}  // namespace corvanta::shell
