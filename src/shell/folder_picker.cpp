/*
 * Tries the native chooser first and falls back to a question sent through the shell to a
 * connected client, blocking until it is answered. Failures are kept apart from a cancel, which is
 * a success holding nullopt.
 */
#include "shell/folder_picker.h"

#include "shell/shell.h"
#include "shell/window_loader.h"

namespace corvanta::shell {

Result<std::optional<std::string>> pick_folder(Shell& shell, const FolderPickRequest& request,
                                               std::uint64_t connection) {
  auto native = choose_folder_in_window(request.title, request.start_folder);
  // A chooser that was shown settles the matter: an empty folder here is a cancel, so the client
  // is not asked as well.
  if (native.shown) return native.folder;

  if (shell.connected_clients() == 0) {
    return fail("folder picker is unavailable: no window is open and no user interface is "
                "connected");
  }
  Json question = Json::object();
  question["kind"] = "pick_folder";
  question["title"] = request.title;
  question["defaultPath"] = request.start_folder ? Json(*request.start_folder) : Json();
  auto answer = shell.ask_ui(question, connection);
  if (!answer) {
    return fail("folder picker is unavailable: the user interface went away before answering");
  }
  if (answer->is_string() && !answer->get_ref<const std::string&>().empty()) {
    return std::optional<std::string>(answer->get<std::string>());
  }
  return std::optional<std::string>();
}

}  // namespace corvanta::shell
