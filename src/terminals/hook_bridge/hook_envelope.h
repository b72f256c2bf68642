// The terminal event the bridge posts for one hook call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "terminals/hook_bridge/hook_json.h"

namespace corvanta {

/// RFC 3339 UTC with "+00:00": no fraction when the sub-second part is zero,
/// otherwise 3, 6 or 9 digits, the fewest that hold it exactly.
/// `nanoseconds` is below 1,000,000,000.
std::string format_occurred_at(std::int64_t seconds, std::uint32_t nanoseconds);

/// format_occurred_at of the wall clock now.
std::string current_occurred_at();

/// The `session` object: `id`, `turnId`, `cwd`, `model`, `permissionMode`
/// and `source`, each the trimmed text of its first payload member that is a
/// string not empty after trimming, and absent when there is none.
HookJson session_facts(const HookJson& payload);

struct HookEnvelopeFields {
  std::string id;           // a new random UUID
  std::string occurred_at;  // format_occurred_at
  std::string provider;
  std::string kind;
  bool blocking = false;
  std::string terminal_id;
  std::optional<std::string> channel_id;
  std::optional<std::string> workspace_id;
};

/// The envelope object; `event` is `payload` without "transcript_path".
HookJson build_hook_envelope(const HookEnvelopeFields& fields, HookJson payload);

}  // namespace corvanta
