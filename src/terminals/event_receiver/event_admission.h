// Whether a posted terminal event is let in: decoding, the bearer token,
// the terminal's ownership and liveness, the envelope's own checks, the
// normal form and the duplicate check. The status code is the whole answer
// to a refused event.
#pragma once

#include <optional>
#include <string_view>

#include "terminals/event_receiver/provider_event_envelope.h"
#include "terminals/history/terminal_record.h"
#include "terminals/questions/received_id_ring.h"
#include "terminals/runtime/terminal_runtime.h"

namespace corvanta {

struct AdmittedEvent {
  ProviderEventEnvelope envelope;  // normalised
  TerminalRecord record;           // copy taken when it was checked
};

struct Admission {
  unsigned status = 0;  // 400, 401, 409 or 422 when refused; 0 when admitted
  std::optional<AdmittedEvent> event;
};

/// Runs the checks in order on a request whose `body` arrived whole with a
/// JSON content type; `authorization` is the Authorization header as sent
/// (empty when absent). An admitted event's ID has entered `received`.
Admission admit_provider_event(TerminalRuntime& runtime, ReceivedIdRing& received,
                               std::string_view authorization, std::string_view body);

/// The token of "Bearer {token}" in a header of visible ASCII and tabs;
/// nullopt for anything else.
std::optional<std::string_view> bearer_token(std::string_view authorization);

}  // namespace corvanta
