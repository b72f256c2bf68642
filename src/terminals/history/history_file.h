// The on-disk form of terminals.json: records plus committed scrollback.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "terminals/history/terminal_record.h"

namespace corvanta {

/// The only history format this build reads and writes.
inline constexpr std::uint8_t kHistoryVersion = 1;

/// One terminal's committed scrollback as it is stored.
struct StoredTerminalOutput {
  std::string terminal_id;
  std::string scope_id;
  std::string device_id;
  std::uint64_t sequence = 0;
  // Standard alphabet, canonical padding; shared, as the runtime keeps the
  // encoded scrollback of finished terminals between saves.
  std::shared_ptr<const std::string> output_base64;
  // The text is known to be Base64 (made by base64_encode, or decoded by
  // base64_decode before it was kept), so a save need not scan tens of MiB
  // of it for characters that would need escaping.
  bool known_base64 = false;
};

struct StoredTerminals {
  std::uint8_t version = kHistoryVersion;
  std::vector<TerminalRecord> terminals;
  std::vector<StoredTerminalOutput> outputs;  // absent on load reads as empty
};

/// Strict parse: duplicate keys, missing required keys, unknown enumeration
/// values and wrong types fail with the decoder's message. The version is
/// not checked here.
Result<StoredTerminals> parse_stored_terminals(std::string_view text);

/// Two-space pretty JSON without a trailing newline.
std::string encode_stored_terminals(const StoredTerminals& history);

/// The same text as pieces to be written in order: parts of `document`,
/// which it fills, and the outputs' scrollback of `history`, which is not
/// copied. Both must outlive the pieces.
std::vector<std::string_view> encode_stored_terminals(const StoredTerminals& history,
                                                      std::string& document);

}  // namespace corvanta
