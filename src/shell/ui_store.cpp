/*
 * Holds the settings as a JSON object in memory, loaded once from the file by the constructor. set
 * and remove change a copy of values_ under mutex_ and pass it to save, which writes the file
 * first. Only then does the copy replace values_, so a failed change leaves the memory as it was.
 */
#include "shell/ui_store.h"

#include <cerrno>
#include <cstdio>

#include "common/diagnostics.h"
#include "common/file_write.h"
#include "common/system_error.h"

namespace corvanta::shell {
namespace {

// True when `value` nests more than `limit` levels; looks no deeper than
// that, so the recursion stays bounded whatever the value.
bool nested_deeper_than(const Json& value, std::size_t limit) {
  // A scalar adds no level. With limit 1, [1] passes, while [[1]] reaches the inner array at limit
  // 0 and returns true.
  if (!value.is_structured()) return false;
  if (limit == 0) return true;
  for (const auto& item : value) {
    if (nested_deeper_than(item, limit - 1)) return true;
  }
  return false;
}

}  // namespace

UiStore::UiStore(std::string path) : path_(std::move(path)) {
  std::string text;
  int err = read_file(path_, &text);
  // No file yet is the normal first start: the store begins empty.
  if (err == ENOENT) return;
  if (err != 0) {
    diag::line("[desktop shell] ", "could not read the UI settings: " + os_error_text(err));
    return;
  }
  auto parsed = parse_json_strict(text);
  if (parsed && parsed->is_object()) {
    values_ = std::move(*parsed);
    return;
  }
  auto aside = path_ + ".malformed";
  if (std::rename(path_.c_str(), aside.c_str()) != 0) {
    diag::line("[desktop shell] ", "UI settings are malformed and could not be moved aside: " +
                                       last_os_error());
  } else {
    diag::line("[desktop shell] ", "UI settings were malformed; kept as " + aside);
  }
}

// A stored null and an absent key look the same to the caller.
Json UiStore::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto found = values_.find(key);
  return found == values_.end() ? Json() : *found;
}

// The caller must hold mutex_; save does not lock, since set and remove already have.
Status UiStore::save(const Json& next) {
  std::string text = json_compact(next);
  if (text.size() > kUiStoreSizeLimit) return fail("UI settings would grow beyond 8 MiB");
  text += "\n";
  WriteFailure failure;
  if (!write_file_atomically(path_, text, &failure)) {
    return fail("could not save the UI settings: " + failure.error);
  }
  values_ = next;
  return {};
}

Status UiStore::set(const std::string& key, Json value) {
  if (nested_deeper_than(value, kUiSettingDepthLimit)) {
    return fail("UI setting `" + key + "` is nested deeper than 64 levels");
  }
  if (json_compact(value).size() > kUiSettingSizeLimit) {
    return fail("UI setting `" + key + "` is larger than 1 MiB");
  }
  std::lock_guard lock(mutex_);
  Json next = values_;
  next[key] = std::move(value);
  return save(next);
}

Status UiStore::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (!values_.contains(key)) return {};
  Json next = values_;
  next.erase(key);
  return save(next);
}

}  // namespace corvanta::shell
