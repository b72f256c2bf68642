/*
 * Turns a terminal's launch contract into the single argument a supervisor is started with, and
 * back. Encoding writes JSON, checks its size and the contract rules, then applies Base64. On the
 * receiving side the supervisor undoes the Base64 itself, then calls the parser for the shape and
 * the check for the rules, in that order.
 */
#include "terminals/watchdog/supervisor_launch.h"

#include "common/base64.h"
#include "common/json_error_text.h"
#include "common/text.h"
#include "common/uuid.h"

namespace corvanta {
namespace {


constexpr std::size_t kScopeMaxBytes = 1024;
constexpr std::size_t kProgramMaxBytes = 16384;
constexpr std::size_t kArgMaxBytes = 16384;
constexpr std::size_t kMaxArgs = 256;

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The rules that both sides apply. The cgroup is not judged here; run_supervisor tests it before
// joining.
bool contract_is_valid(const SupervisorLaunch& launch) {
  if (launch.version != 1) return false;
  if (!parse_uuid(launch.terminal_id)) return false;
  if (launch.scope_id.empty() || launch.scope_id.size() > kScopeMaxBytes || has_nul(launch.scope_id)) {
    return false;
  }
  if (!valid_token(launch.run_nonce)) return false;
  // Program and arguments end up as C strings, which a NUL would cut short.
  if (launch.program.empty() || launch.program.size() > kProgramMaxBytes || has_nul(launch.program)) {
    return false;
  }
  if (launch.args.size() > kMaxArgs) return false;
  for (const auto& arg : launch.args) {
    // An empty argument is allowed, unlike an empty program.
    if (arg.size() > kArgMaxBytes || has_nul(arg)) return false;
  }
  return true;
}

}  // namespace

Json supervisor_launch_to_json(const SupervisorLaunch& launch) {
  Json out = Json::object();
  out["version"] = launch.version;
  out["terminal_id"] = launch.terminal_id;
  out["scope_id"] = launch.scope_id;
  out["run_nonce"] = launch.run_nonce;
  out["program"] = launch.program;
  out["args"] = launch.args;
  if (launch.cgroup) out["cgroup"] = *launch.cgroup;
  return out;
}

Result<SupervisorLaunch> parse_supervisor_launch(std::string_view json_text) {
  // Bad JSON and a wrong field give the same message, so the detail is dropped.
  auto json = parse_json_strict(json_text);
  if (!json) return fail("terminal supervisor launch was malformed");
  auto launch = json_decode::decode([&] {
    using namespace json_decode;
    const Json& obj = expect_object(*json, "struct SupervisorLaunch");
    SupervisorLaunch out;
    out.version = u8_field(obj, "version");
    out.terminal_id = string_field(obj, "terminal_id");
    out.scope_id = string_field(obj, "scope_id");
    out.run_nonce = string_field(obj, "run_nonce");
    out.program = string_field(obj, "program");
    const Json& args = array_field(obj, "args");
    for (const Json& arg : args) out.args.push_back(as_string(arg));
    out.cgroup = optional_string(obj, "cgroup");
    return out;
  });
  if (!launch) return fail("terminal supervisor launch was malformed");
  return launch;
}

Status check_supervisor_launch(const SupervisorLaunch& launch) {
  if (!contract_is_valid(launch)) return fail("terminal supervisor launch contract was invalid");
  return {};
}

Result<std::string> encode_supervisor_launch(const SupervisorLaunch& launch) {
  std::string text;
  try {
    // The strict handler throws on text that is not valid UTF-8 instead of replacing bytes, so the
    // supervisor never gets an altered program or argument.
    text = supervisor_launch_to_json(launch).dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    return fail("could not encode terminal launch: " + json_error_text(e));
  }
  // The per-field rules alone would let 256 arguments of 16,384 bytes through, about 4 MiB. The
  // limit is on the JSON, as in the supervisor's own test after decoding; a full 65,536 bytes
  // become 87,382 Base64 characters.
  if (text.size() > kSupervisorLaunchLimit) return fail("terminal launch exceeded its supervisor limit");
  if (auto checked = check_supervisor_launch(launch); !checked) return std::move(checked).take_error();
  return base64url_encode(text);
}

}  // namespace corvanta
