// The launch contract the application hands to a terminal supervisor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace corvanta {

/// Largest compact JSON text of a contract, in bytes.
inline constexpr std::size_t kSupervisorLaunchLimit = 65536;

/// Snake-case keys on the wire, in this order.
struct SupervisorLaunch {
  std::uint8_t version = 1;
  std::string terminal_id;  // a UUID
  std::string scope_id;     // 1 to 1024 bytes, no NUL
  std::string run_nonce;    // valid_token
  std::string program;      // 1 to 16384 bytes, no NUL
  std::vector<std::string> args;  // at most 256, each at most 16384 bytes, no NUL
  // The terminal's control group, which the supervisor joins before it
  // starts anything; absent without one. Optional, so the six keys above
  // still make a whole contract.
  std::optional<std::string> cgroup = std::nullopt;

  bool operator==(const SupervisorLaunch&) const = default;
};

/// {"version","terminal_id","scope_id","run_nonce","program","args"} and
/// "cgroup" when there is one.
Json supervisor_launch_to_json(const SupervisorLaunch& launch);

/// Strict JSON, all six keys required, a repeated key refused, unknown keys
/// ignored. Fails with "terminal supervisor launch was malformed"; the
/// contract rules are not checked here.
Result<SupervisorLaunch> parse_supervisor_launch(std::string_view json_text);

/// The contract rules; fails with "terminal supervisor launch contract was
/// invalid".
Status check_supervisor_launch(const SupervisorLaunch& launch);

/// The supervisor's command-line form: compact JSON (at most 65,536 bytes,
/// else "terminal launch exceeded its supervisor limit"; text that cannot be
/// written as JSON gives "could not encode terminal launch: {error}"),
/// checked with the contract rules, in URL-safe Base64 without padding.
Result<std::string> encode_supervisor_launch(const SupervisorLaunch& launch);

}  // namespace corvanta
