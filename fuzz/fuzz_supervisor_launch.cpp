// The launch contract a terminal supervisor reads from its command line:
// text that is not a valid contract is refused with a message; a valid one
// encodes back to a command-line form that reads as the same contract.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/base64.h"
#include "fuzz_support.h"
#include "terminals/watchdog/supervisor_launch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanta;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The command-line argument is Base64 of the JSON; both layers get the
  // input, so the corpus can hold readable JSON.
  if (auto bytes = base64url_decode(text)) (void)parse_supervisor_launch(*bytes);

  auto launch = parse_supervisor_launch(text);
  if (!launch || !check_supervisor_launch(*launch)) return 0;
  auto encoded = encode_supervisor_launch(*launch);
  if (!encoded) return 0;  // too long for a command line, or not UTF-8
  auto decoded = base64url_decode(*encoded);
  fuzz::require(decoded.has_value(), "the command-line form is Base64");
  auto again = parse_supervisor_launch(*decoded);
  fuzz::require(again.ok() && check_supervisor_launch(*again).ok() && *again == *launch,
                "the command-line form reads as the same contract");
  return 0;
}
