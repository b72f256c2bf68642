// The user interface's persistent key-value store: one JSON object in a
// file of the data directory, rewritten atomically on every change.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace corvanta::shell {

/// Levels of arrays and objects one setting may nest (the value itself is
/// the first), its size and the whole file's size, as compact JSON. Settings
/// are small; the limits keep one call from filling the disk.
inline constexpr std::size_t kUiSettingDepthLimit = 64;
inline constexpr std::size_t kUiSettingSizeLimit = 1024 * 1024;
inline constexpr std::size_t kUiStoreSizeLimit = 8 * 1024 * 1024;

class UiStore {
 public:
  /// Loads `path`. A file that is not a JSON object is moved aside to
  /// "{path}.malformed" (so the next save cannot destroy it) and the store
  /// starts empty.
  explicit UiStore(std::string path);

  /// The value under `key`; null when absent.
  Json get(const std::string& key) const;
  /// Stores `value` under `key` and saves, compactly. On failure nothing
  /// changes: "UI setting `{key}` is nested deeper than 64 levels", "UI
  /// setting `{key}` is larger than 1 MiB", "UI settings would grow beyond
  /// 8 MiB", "could not save the UI settings: {error}".
  Status set(const std::string& key, Json value);
  /// Removes `key` and saves; removing an absent key saves nothing.
  Status remove(const std::string& key);

 private:
  Status save(const Json& next);

  const std::string path_;
  mutable std::mutex mutex_;
  Json values_ = Json::object();
};

}  // namespace corvanta::shell
