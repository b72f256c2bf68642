// The user interface's secrets (its access token): in the Secret Service
// through the secrets module when a session bus offers one; otherwise in
// this process's memory only, so that a reload of the page keeps the user
// signed in but a restart of the app does not. Never in a file.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/result.h"

namespace corvanta::shell {

class SecretStore {
 public:
  /// `module_path`: the secrets module; empty for the one beside the
  /// executable. Nothing is loaded until first use.
  explicit SecretStore(std::string module_path = "");
  ~SecretStore();

  /// Stores `value`; the result says whether it went to the Secret Service.
  bool set(const std::string& key, const std::string& value);
  std::optional<std::string> get(const std::string& key);
  void remove(const std::string& key);
  /// Whether secrets outlive this process (a Secret Service answered).
  bool persistent();

  struct Module;

 private:
  const Module* module();

  std::string module_path_;
  std::mutex mutex_;  // guards everything below; never held across D-Bus calls
  std::map<std::string, std::string> memory_;
  std::optional<const Module*> module_;  // set once tried; null when unavailable
  std::optional<bool> service_;          // whether the Secret Service answered
};

}  // namespace corvanta::shell
