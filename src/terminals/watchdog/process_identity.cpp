#include "terminals/watchdog/process_identity.h"

namespace corvanta {

Json identity_to_json(const ProcessIdentity& identity) {
  Json out = Json::object();
  out["processId"] = identity.process_id;
  out["processGroupId"] = identity.process_group_id;
  out["startedAt"] = identity.started_at;
  out["executable"] = identity.executable;
  return out;
}

ProcessIdentity identity_from_json(const Json& value) {
  using namespace json_decode;
  const Json& obj = expect_object(value, "struct ProcessIdentity");
  ProcessIdentity identity;
  identity.process_id = u32_field(obj, "processId");
  identity.process_group_id = u32_field(obj, "processGroupId");
  identity.started_at = u64_field(obj, "startedAt");
  identity.executable = string_field(obj, "executable");
  return identity;
}

}  // namespace corvanta
