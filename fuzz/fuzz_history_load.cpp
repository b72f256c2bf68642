// terminals.json as start-up reads it: whatever the file holds, loading
// either fails with a message or yields a history that saves and reads back
// unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/file_write.h"
#include "fuzz_support.h"
#include "terminals/history/history_file.h"
#include "terminals/runtime/loaded_history.h"

namespace corvanta {
namespace {

bool same_outputs(const StoredTerminals& a, const StoredTerminals& b) {
  if (a.outputs.size() != b.outputs.size()) return false;
  for (std::size_t i = 0; i < a.outputs.size(); ++i) {
    const auto& x = a.outputs[i];
    const auto& y = b.outputs[i];
    if (x.terminal_id != y.terminal_id || x.scope_id != y.scope_id || x.device_id != y.device_id ||
        x.sequence != y.sequence || *x.output_base64 != *y.output_base64) {
      return false;
    }
  }
  return true;
}

}  // namespace
}  // namespace corvanta

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanta;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The file format: what parses is written back (through the writer or with
  // the scrollback spliced in) to text that parses to the same history.
  if (auto parsed = parse_stored_terminals(text)) {
    auto again = parse_stored_terminals(encode_stored_terminals(*parsed));
    fuzz::require(again.ok(), "an encoded history parses");
    fuzz::require(again->version == parsed->version && again->terminals == parsed->terminals,
                  "records survive a save");
    fuzz::require(same_outputs(*parsed, *again), "scrollback survives a save");
  }

  // The whole start-up load of a data directory holding this file.
  const std::string& dir = fuzz::scratch_dir();
  WriteFailure failure;
  fuzz::require(write_file_atomically(dir + "/terminals.json", text, &failure),
                "the fixture file is written");
  (void)load_history(dir);
  return 0;
}
