/*
 * Turns catalog text into structs in two stages: a strict JSON parse, then converters nested like
 * the data, from catalog to recipe to step. A member that a converter rejects fails the whole
 * parse, so the caller never receives a partly filled catalog.
 */
#include "terminals/setup_catalog/native_plugin_catalog.h"

#include "common/json.h"

namespace corvanta {
namespace {

using namespace json_decode;

NativePluginStep step_from_json(const Json& value) {
  const Json& obj = expect_object(value, "struct NativePluginStep");
  return NativePluginStep{string_field(obj, "input")};
}

NativePluginRecipe recipe_from_json(const Json& value) {
  const Json& obj = expect_object(value, "struct NativePluginRecipe");
  // The text of provider and mode is not compared with known values here; the caller has to do
  // that.
  NativePluginRecipe recipe;
  recipe.provider = string_field(obj, "provider");
  recipe.mode = string_field(obj, "mode");
  for (const Json& step : array_field(obj, "steps")) recipe.steps.push_back(step_from_json(step));
  return recipe;
}

NativePluginCatalog catalog_from_json(const Json& value) {
  const Json& obj = expect_object(value, "struct NativePluginCatalog");
  NativePluginCatalog catalog;
  catalog.schema = string_field(obj, "schema");
  for (const Json& recipe : array_field(obj, "providers")) {
    catalog.providers.push_back(recipe_from_json(recipe));
  }
  return catalog;
}

}  // namespace

Result<NativePluginCatalog> parse_native_plugin_catalog(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::move(parsed).take_error();
  // The converters must run inside decode, which turns their rejection into the returned error.
  return decode([&] { return catalog_from_json(*parsed); });
}

}  // namespace corvanta
