// A terminal's committed scrollback, as the history holds it between runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace corvanta {

/// Committed scrollback of a terminal without a live session.
struct StoredOutput {
  std::string bytes;           // at most 1 MiB, the newest output
  std::uint64_t sequence = 0;  // sequence number the bytes reach
  // `bytes` in Base64 once a save needed it; whoever changes `bytes` resets it.
  std::shared_ptr<const std::string> base64 = nullptr;
};

}  // namespace corvanta
