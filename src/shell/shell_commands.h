// The shell's own commands on the bridge ("shell:..."). Internal.
#pragma once

#include <memory>

namespace corvanta::shell {

class Shell;
class UiStore;

/// shell:store_get, shell:store_set, shell:store_delete, shell:open_url,
/// shell:exit, shell:relaunch and shell:pick_folder {title?, defaultPath?}
/// -> the chosen folder or null.
void add_shell_commands(Shell& shell, std::shared_ptr<UiStore> store);

}  // namespace corvanta::shell
