// The shell's own commands on the bridge ("shell:..."). Internal.
#pragma once

#include <memory>

namespace corvanta::shell {

class Shell;
class UiStore;
class SecretStore;

/// The user interface's files in the data directory, and its secrets.
struct UiStores {
  std::shared_ptr<UiStore> settings;  // settings.json
  std::shared_ptr<UiStore> auth;      // auth.json
  std::shared_ptr<UiStore> updates;   // updates.json
  std::shared_ptr<SecretStore> secrets;
};

/// shell:store_get / store_set / store_delete {file?, key, value?} (file:
/// "settings.json" when absent, "auth.json" or "updates.json");
/// shell:secret_status -> {persistent}; shell:secret_get {key} -> text or
/// null; shell:secret_set {key, value} -> {persistent}; shell:secret_delete
/// {key}; shell:home_dir; shell:open_url, shell:exit, shell:relaunch and
/// shell:pick_folder {title?, defaultPath?} -> the chosen folder or null.
void add_shell_commands(Shell& shell, const UiStores& stores);

}  // namespace corvanta::shell
