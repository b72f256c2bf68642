#include "device_link/link_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/diagnostics.h"
#include "common/file_write.h"
#include "common/system_error.h"
#include "common/text.h"
#include "common/uuid.h"

namespace corvanta::device_link {
namespace {

namespace jd = json_decode;

std::string staging_name(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name) + ".tmp";
  return std::string(name.substr(0, dot)) + ".tmp";
}

DeviceRegistration decode_registration(const Json& value) {
  jd::expect_object(value, "struct DeviceRegistration");
  DeviceRegistration registration;
  registration.device_id = jd::string_field(value, "deviceId");
  registration.name = jd::string_field(value, "name");
  if (const Json* revoked = jd::optional_member(value, "revoked")) {
    registration.revoked = jd::as_bool(*revoked);
  }
  return registration;
}

}  // namespace

std::string registration_key(std::string_view origin, std::string_view user_id) {
  std::string key(origin);
  key.push_back('\0');
  key.append(user_id);
  return key;
}

std::string encode_settings(const DeviceLinkSettings& settings) {
  Json registrations = Json::object();
  for (const auto& [key, registration] : settings.registrations) {
    registrations[key] = Json{{"deviceId", registration.device_id},
                              {"name", registration.name},
                              {"revoked", registration.revoked}};
  }
  return json_pretty(Json{{"remoteControl", settings.remote_control},
                          {"questionPolicy", settings.question_policy},
                          {"registrations", std::move(registrations)}});
}

Result<DeviceLinkSettings> decode_settings(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::move(parsed).take_error();
  return jd::decode([&] {
    const Json& root = jd::expect_object(*parsed, "struct DeviceLinkSettings");
    DeviceLinkSettings settings;
    if (const Json* remote = jd::optional_member(root, "remoteControl")) {
      settings.remote_control = jd::as_bool(*remote);
    }
    if (const Json* policy = jd::optional_member(root, "questionPolicy")) {
      settings.question_policy = jd::as_string(*policy);
    }
    if (const Json* registrations = jd::optional_member(root, "registrations")) {
      jd::expect_object(*registrations, "a map");
      for (const auto& [key, value] : registrations->items()) {
        settings.registrations[key] = decode_registration(value);
      }
    }
    return settings;
  });
}

int write_sibling_atomically(const std::string& dir, std::string_view name,
                             std::string_view bytes) {
  const std::string target = dir + "/" + std::string(name);
  const std::string staged = dir + "/" + staging_name(name);
  int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  // A staging file left by an earlier run keeps its mode through O_TRUNC.
  int err = ::fchmod(fd, 0600) == 0 ? 0 : errno;
  if (err == 0) err = write_all(fd, bytes);
  if (err == 0) err = full_flush(fd);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(staged.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) ::unlink(staged.c_str());
  return err;
}

Status save_device_link_settings(const std::string& data_dir, const DeviceLinkSettings& settings) {
  std::string text;
  try {
    text = encode_settings(settings);
  } catch (const std::exception& e) {
    return fail("could not encode Device Link settings: " + std::string(e.what()));
  }
  if (int err = write_sibling_atomically(data_dir, kSettingsFile, text); err != 0) {
    return fail("could not save Device Link settings: " + os_error_text(err));
  }
  return {};
}

DeviceLinkSettings load_device_link_settings(const std::string& data_dir) {
  std::string text;
  int err = read_file(data_dir + "/" + std::string(kSettingsFile), &text);
  if (err == ENOENT) return {};
  if (err != 0) {
    diag::device_link("settings could not be read (" + os_error_text(err) +
                      "); remote control stays off");
    return {};
  }
  auto settings = decode_settings(text);
  if (!settings) {
    diag::device_link("settings were unreadable (" + settings.error() +
                      "); remote control stays off until it is turned on from this machine");
    return {};
  }
  return std::move(settings).value();
}

Result<std::string> load_installation_id(const std::string& data_dir) {
  std::string text;
  int err = read_file(data_dir + "/" + std::string(kInstallationIdFile), &text);
  if (err == ENOENT) {
    text = new_uuid();
    if (int written = write_sibling_atomically(data_dir, kInstallationIdFile, text); written != 0) {
      return fail("could not save the device installation ID: " + os_error_text(written));
    }
  } else if (err != 0) {
    return fail("could not read the device installation ID: " + os_error_text(err));
  }
  return required_text(text, "device installation ID", 200);
}

}  // namespace corvanta::device_link
