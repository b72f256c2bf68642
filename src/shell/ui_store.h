// The user interface's persistent key-value store: one JSON object in a
// file of the data directory, rewritten atomically on every change.
#pragma once

#include <mutex>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace corvanta::shell {

class UiStore {
 public:
  /// Loads `path`. A file that is not a JSON object is moved aside to
  /// "{path}.malformed" (so the next save cannot destroy it) and the store
  /// starts empty.
  explicit UiStore(std::string path);

  /// The value under `key`; null when absent.
  Json get(const std::string& key) const;
  /// Stores `value` under `key` and saves. On failure nothing changes:
  /// "could not save the UI settings: {error}".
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
