/*
 * Registers the "shell:..." commands that the user interface calls over the bridge. Most pair an
 * argument reader with a handler: the reader turns the call's JSON into typed values, and the
 * handler checks them, calls a store, the shell or a helper, and answers with JSON or an error.
 * Errors found while reading travel inside the typed values and come out in the handler. The
 * lambdas share ownership of the stores but hold the shell by reference, so the shell must outlive
 * its commands.
 */
#include "shell/shell_commands.h"

#include <string>

#include "common/home_directory.h"
#include "shell/command_args.h"
#include "shell/folder_picker.h"
#include "shell/secret_store.h"
#include "shell/shell.h"
#include "shell/ui_store.h"

namespace corvanta::shell {
namespace {

// Sets the text used when a worker fails, such as "shell:store_get failed: {what}". The name is
// copied into the lambda, which therefore does not depend on the Command object it came from.
Command named_failures(Command command) {
  command.worker_failed = [name = command.name](std::string_view what) {
    return name + " failed: " + std::string(what);
  };
  return command;
}

// An empty key becomes an error here, so a handler that checks this result never passes an empty
// key to a store.
Result<std::string> store_key(const ArgReader& args) {
  auto key = args.string("key");
  if (key.empty()) return fail("store key is required");
  return key;
}

// Which of the UI's files a key lives in; settings.json when not named.
Result<UiStore*> store_file(const UiStores& stores, const ArgReader& args) {
  // The caller's name is only compared with three fixed names and never used as a path. The
  // pointer returned is borrowed from `stores`.
  auto file = args.optional_string("file").value_or("settings.json");
  if (file == "settings.json") return stores.settings.get();
  if (file == "auth.json") return stores.auth.get();
  if (file == "updates.json") return stores.updates.get();
  return fail("unknown store file: " + file);
}

// What a store command needs, with both results still unopened. Handlers test `store` before
// `key`, so a call with both wrong reports the file. `value` is filled for store_set only.
struct StoreArgs {
  Result<UiStore*> store;
  Result<std::string> key;
  Json value;
};

// Turns a Status into a command's answer: an empty Json on success, the status's own error
// otherwise.
Result<Json> done(Status status) {
  if (!status) return std::move(status).take_error();
  return Json();
}

// Builds the quit and relaunch commands, which differ only in `kind`. They are asynchronous: the
// answer is the bool that request_exit passes to its callback.
Command exit_command(Shell& shell, std::string name, ExitKind kind) {
  return named_failures(make_async_command(
      std::move(name), [&shell, kind](const Json&, const CallContext&, Reply reply) {
        // `reply` is captured by copy, so it is still there if the callback runs after this lambda
        // has returned.
        shell.request_exit(kind, [reply](bool exiting) { reply(Json(exiting)); });
      }));
}

}  // namespace

void add_shell_commands(Shell& shell, const UiStores& stores) {
  // Copying `stores` keeps its shared pointers alive inside the reader, which is what keeps the
  // raw UiStore pointer in StoreArgs valid.
  auto read_args = [stores](const ArgReader& args) {
    return StoreArgs{store_file(stores, args), store_key(args), Json()};
  };
  auto read_args_with_value = [stores](const ArgReader& args) {
    return StoreArgs{store_file(stores, args), store_key(args), args.value("value")};
  };
  shell.add_command(named_failures(make_command(
      "shell:store_get", RunMode::direct,
      with_args(read_args, [](StoreArgs args, const CallContext&) -> Result<Json> {
        if (!args.store) return std::move(args.store).take_error();
        if (!args.key) return std::move(args.key).take_error();
        return (*args.store)->get(*args.key);
      }))));

  shell.add_command(named_failures(make_command(
      "shell:store_set", RunMode::blocking,
      with_args(read_args_with_value, [](StoreArgs args, const CallContext&) -> Result<Json> {
        if (!args.store) return std::move(args.store).take_error();
        if (!args.key) return std::move(args.key).take_error();
        // `args` belongs to this call, so the value can be moved into the store instead of copied.
        return done((*args.store)->set(*args.key, std::move(args.value)));
      }))));

  shell.add_command(named_failures(make_command(
      "shell:store_delete", RunMode::blocking,
      with_args(read_args, [](StoreArgs args, const CallContext&) -> Result<Json> {
        if (!args.store) return std::move(args.store).take_error();
        if (!args.key) return std::move(args.key).take_error();
        return done((*args.store)->remove(*args.key));
      }))));

  // The access token: Secret Service, or this process's memory (blocking:
  // libsecret waits on D-Bus).
  auto secrets = stores.secrets;
  // One answer shape for secret_status and secret_set: the UI learns from either whether secrets
  // are persistent.
  auto persistence = [secrets](bool persistent) {
    Json result = Json::object();
    result["persistent"] = persistent;
    return result;
  };
  shell.add_command(named_failures(make_command(
      "shell:secret_status", RunMode::blocking,
      [secrets, persistence](const Json&, const CallContext&) -> Result<Json> {
        return persistence(secrets->persistent());
      })));
  shell.add_command(named_failures(make_command(
      "shell:secret_get", RunMode::blocking,
      with_args([](const ArgReader& args) { return store_key(args); },
                [secrets](Result<std::string> key, const CallContext&) -> Result<Json> {
                  if (!key) return std::move(key).take_error();
                  auto value = secrets->get(*key);
                  // A missing secret is not an error: the caller gets null and can tell it from a
                  // failed call.
                  return value ? Json(*value) : Json();
                }))));
  shell.add_command(named_failures(make_command(
      "shell:secret_set", RunMode::blocking,
      with_args(
          [](const ArgReader& args) { return std::make_pair(store_key(args), args.string("value")); },
          [secrets, persistence](std::pair<Result<std::string>, std::string> args,
                                 const CallContext&) -> Result<Json> {
            if (!args.first) return std::move(args.first).take_error();
            // An empty secret is refused, so clearing one has to go through shell:secret_delete.
            // The key is checked first, so a bad key is the error reported when both are wrong.
            if (args.second.empty()) return fail("secret value is required");
            return persistence(secrets->set(*args.first, args.second));
          }))));
  shell.add_command(named_failures(make_command(
      "shell:secret_delete", RunMode::blocking,
      with_args([](const ArgReader& args) { return store_key(args); },
                [secrets](Result<std::string> key, const CallContext&) -> Result<Json> {
                  if (!key) return std::move(key).take_error();
                  secrets->remove(*key);
                  return Json();
                }))));

  shell.add_command(named_failures(make_command(
      "shell:home_dir", RunMode::direct, [](const Json&, const CallContext&) -> Result<Json> {
        auto home = home_directory();
        if (!home) return std::move(home).take_error();
        return Json(*home);
      })));

  shell.add_command(named_failures(make_command(
      "shell:open_url", RunMode::blocking,
      with_args([](const ArgReader& args) { return args.string("url"); },
                [&shell](std::string url, const CallContext&) -> Result<Json> {
                  return done(shell.open_url(url));
                }))));

  shell.add_command(exit_command(shell, "shell:exit", ExitKind::quit));
  shell.add_command(exit_command(shell, "shell:relaunch", ExitKind::relaunch));

  // Blocking: it waits for the user's choice.
  shell.add_command(named_failures(make_command(
      "shell:pick_folder", RunMode::blocking,
      with_args(
          [](const ArgReader& args) {
            FolderPickRequest request;
            // An empty title or defaultPath is treated like an absent one, which leaves the
            // request's own default in place.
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
            // There are two layers here: the Result says whether picking worked, and the optional
            // inside it whether there is a folder. No folder is a successful null.
            return *chosen ? Json(**chosen) : Json();
          }))));
}

}  // namespace corvanta::shell
