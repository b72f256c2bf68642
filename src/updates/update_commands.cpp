/*
 * Connects the update functions to the user interface's command table. Each command pairs a
 * reader, which turns the call's arguments into a struct, with a handler that calls the update
 * code and converts its result to JSON. Both handlers use one read-only configuration, normally
 * the one build_update_config assembles from build-time settings.
 */
#include "updates/update_commands.h"

#include "account/backend_origin.h"
#include "shell/command_args.h"
#include "updates/install_location.h"

namespace corvanta {
namespace {

constexpr std::string_view kProgressEvent = "desktop-update://progress";

struct ChannelArgs {
  std::string base_url;
  std::string channel;
};

ChannelArgs channel_args(const shell::ArgReader& a) {
  return {a.string("baseUrl"), a.string("channel")};
}

// The default is the refusing one, so a downgrade needs an explicit true from the caller.
struct InstallArgs {
  ChannelArgs channel;
  Downgrade downgrade = Downgrade::refused;
};

// "allowDowngrade" is optional: absent or null refuses an older version.
InstallArgs install_args(const shell::ArgReader& a) {
  InstallArgs args{channel_args(a)};
  const Json* allow = json_decode::optional_member(a.args(), "allowDowngrade");
  if (allow != nullptr && !allow->is_null() && a.boolean("allowDowngrade")) {
    args.downgrade = Downgrade::confirmed;
  }
  return args;
}

// "host=address;host=address", a setting of development builds only.
std::map<std::string, std::string> host_addresses(std::string_view text) {
  // Pairs without "=" are skipped, and the first entry for a host wins: "a=1;b;a=2" gives only
  // a=1. Splitting at the first "=" leaves any later one in the address.
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    auto end = text.find(';');
    std::string_view pair = text.substr(0, end);
    if (auto equals = pair.find('='); equals != std::string_view::npos) {
      out.emplace(pair.substr(0, equals), pair.substr(equals + 1));
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace

// The CORVANTA_ names are fixed when the program is built, while the executable's path is found at
// run time.
UpdateClientConfig build_update_config() {
  UpdateClientConfig config;
  config.public_key = CORVANTA_UPDATE_PUBLIC_KEY;
  config.development_trust = CORVANTA_DEVELOPMENT_TRUST != 0;
  config.production_domain = std::string(production_domain());
  config.current_version = CORVANTA_VERSION;
  config.executable = running_executable();
  config.http.user_agent = "Corvanta Desktop updater";
  config.http.timeout = std::chrono::seconds(30);
  config.http.test.extra_ca_file = CORVANTA_UPDATE_EXTRA_CA_FILE;
  config.http.test.host_addresses = host_addresses(CORVANTA_UPDATE_HOST_ADDRESSES);
  return config;
}

void register_update_commands(shell::Shell& shell, UpdateClientConfig config) {
  // The handlers run after this function has returned, so they share ownership of the
  // configuration. It is const because calls on different workers may read it at once.
  auto shared = std::make_shared<const UpdateClientConfig>(std::move(config));
  shell.add_command(shell::make_command(
      "check_channel_update", shell::RunMode::blocking,
      shell::with_args(channel_args,
                       [shared](ChannelArgs args, const shell::CallContext&) -> Result<Json> {
                         auto offer = check_channel_update(*shared, args.base_url, args.channel);
                         if (!offer) return std::move(offer).take_error();
                         // The result has two layers: an error is passed on as a failure, while an
                         // empty offer is a success that the interface sees as null.
                         if (!*offer) return Json(nullptr);
                         return update_info_json(**offer);
                       })));
  // Kept as a plain pointer, so the shell must outlive any installation still reporting progress
  // through it.
  shell::Shell* events = &shell;
  shell.add_command(shell::make_command(
      "install_channel_update", shell::RunMode::blocking,
      shell::with_args(install_args, [shared, events](InstallArgs args,
                                                      const shell::CallContext&) -> Result<Json> {
        // The callback turns each progress report into an event while the command is still
        // running; the command's own answer comes only at the end.
        auto installed = install_channel_update(
            *shared, args.channel.base_url, args.channel.channel, args.downgrade,
            [events](const UpdateProgress& progress) {
              events->emit(kProgressEvent, update_progress_json(progress));
            });
        if (!installed) return std::move(installed).take_error();
        if (!*installed) return Json(nullptr);
        return Json(**installed);
      })));
}

}  // namespace corvanta
