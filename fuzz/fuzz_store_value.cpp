// A value the UI stores through shell:store_set: whatever JSON arrives, the
// store either refuses it with a message or saves it so that the next start
// reads back the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "fuzz_support.h"
#include "shell/ui_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanta;
  // The bridge has parsed the frame before the store sees the value.
  auto value = parse_json_strict(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;

  const std::string path = fuzz::scratch_dir() + "/ui-store.json";
  shell::UiStore store(path);
  const Json before = store.get("kept");
  if (!store.set("value", *value)) return 0;
  fuzz::require(store.get("value") == *value, "a stored value is what was given");

  shell::UiStore reloaded(path);
  fuzz::require(reloaded.get("value") == *value, "a stored value reads back after a restart");
  fuzz::require(reloaded.get("kept") == before, "other keys survive a store");
  if (before.is_null()) (void)store.set("kept", Json{{"theme", "dark"}, {"sizes", {1, 2.5}}});
  return 0;
}
