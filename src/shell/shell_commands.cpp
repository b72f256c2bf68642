#include "shell/shell_commands.h"

#include <string>

#include "shell/command_args.h"
#include "shell/folder_picker.h"
#include "shell/shell.h"
#include "shell/ui_store.h"
#include "shell/url_opener.h"

namespace corvanta::shell {
namespace {

Command named_failures(Command command) {
  command.worker_failed = [name = command.name](std::string_view what) {
    return name + " failed: " + std::string(what);
  };
  return command;
}

Result<std::string> store_key(const ArgReader& args) {
  auto key = args.string("key");
  if (key.empty()) return fail("store key is required");
  return key;
}

Result<Json> done(Status status) {
  if (!status) return std::move(status).take_error();
  return Json();
}

Command exit_command(Shell& shell, std::string name, ExitKind kind) {
  return named_failures(make_async_command(
      std::move(name), [&shell, kind](const Json&, const CallContext&, Reply reply) {
        shell.request_exit(kind, [reply](bool exiting) { reply(Json(exiting)); });
      }));
}

}  // namespace

void add_shell_commands(Shell& shell, std::shared_ptr<UiStore> store) {
  shell.add_command(named_failures(make_command(
      "shell:store_get", RunMode::direct,
      with_args([](const ArgReader& args) { return store_key(args); },
                [store](Result<std::string> key, const CallContext&) -> Result<Json> {
                  if (!key) return std::move(key).take_error();
                  return store->get(*key);
                }))));

  shell.add_command(named_failures(make_command(
      "shell:store_set", RunMode::blocking,
      with_args(
          [](const ArgReader& args) { return std::make_pair(store_key(args), args.value("value")); },
          [store](std::pair<Result<std::string>, Json> args, const CallContext&) -> Result<Json> {
            if (!args.first) return std::move(args.first).take_error();
            return done(store->set(*args.first, std::move(args.second)));
          }))));

  shell.add_command(named_failures(make_command(
      "shell:store_delete", RunMode::blocking,
      with_args([](const ArgReader& args) { return store_key(args); },
                [store](Result<std::string> key, const CallContext&) -> Result<Json> {
                  if (!key) return std::move(key).take_error();
                  return done(store->remove(*key));
                }))));

  shell.add_command(named_failures(make_command(
      "shell:open_url", RunMode::blocking,
      with_args([](const ArgReader& args) { return args.string("url"); },
                [](std::string url, const CallContext&) -> Result<Json> {
                  return done(open_url(url));
                }))));

  shell.add_command(exit_command(shell, "shell:exit", ExitKind::quit));
  shell.add_command(exit_command(shell, "shell:relaunch", ExitKind::relaunch));

  // Blocking: it waits for the user's choice.
  shell.add_command(named_failures(make_command(
      "shell:pick_folder", RunMode::blocking,
      with_args(
          [](const ArgReader& args) {
            FolderPickRequest request;
            if (auto title = args.optional_string("title"); title && !title->empty()) {
              request.title = *title;
            }
            if (auto start = args.optional_string("defaultPath"); start && !start->empty()) {
              request.start_folder = *start;
            }
            return request;
          },
          [&shell](FolderPickRequest request, const CallContext& context) -> Result<Json> {
            auto chosen = pick_folder(shell, request, context.connection_id());
            if (!chosen) return std::move(chosen).take_error();
            return *chosen ? Json(**chosen) : Json();
          }))));
}

}  // namespace corvanta::shell
