// The user's answer to a question an agent is waiting on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace corvanta {

struct ProviderDecision {
  std::string action;
  std::optional<std::string> message;
  Json content;  // any value; null when absent
};

/// Reads {"action": string, "message"?: string|null, "content"?: any};
/// other members are ignored. Throws json_decode::DecodeError.
ProviderDecision provider_decision_from_json(const Json& value);

/// {"action","message","content"} with null for the absent ones: the body
/// the waiting agent receives.
Json provider_decision_body(const ProviderDecision& decision);

/// Whether a decision fits a question of `kind`; fails with the message the
/// user sees.
Status check_provider_decision(std::string_view kind, const ProviderDecision& decision);

}  // namespace corvanta
