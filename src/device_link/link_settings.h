// The Device Link's files in the data directory: "installation-id" (this
// installation's stable identity) and "device-link.json" (remote control,
// question policy and one registration per backend account).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace corvanta::device_link {

inline constexpr std::string_view kInstallationIdFile = "installation-id";
inline constexpr std::string_view kSettingsFile = "device-link.json";

/// The backend's device record for one pair of backend origin and account.
struct DeviceRegistration {
  std::string device_id;
  std::string name;     // last sent to or accepted by the backend
  bool revoked = false;  // the backend signed this device out of remote control

  bool operator==(const DeviceRegistration&) const = default;
};

struct DeviceLinkSettings {
  bool remote_control = false;
  std::string question_policy = "approval";
  std::map<std::string, DeviceRegistration> registrations;  // by registration_key

  bool operator==(const DeviceLinkSettings&) const = default;
};

/// The backend origin in normal form, one NUL character, then the user ID.
std::string registration_key(std::string_view origin, std::string_view user_id);

/// Pretty-printed (two spaces), members in the order remoteControl,
/// questionPolicy, registrations.
std::string encode_settings(const DeviceLinkSettings& settings);

/// Reads the document; unknown members are ignored, a missing `revoked`
/// reads as false. Fails with the decoder's detailed message.
Result<DeviceLinkSettings> decode_settings(std::string_view text);

/// Writes "device-link.json" safely (staged as "device-link.tmp", 0600,
/// flushed, renamed). Fails with "could not save Device Link settings: {os
/// error}".
Status save_device_link_settings(const std::string& data_dir, const DeviceLinkSettings& settings);

/// Reads the settings at start-up. A missing file gives the defaults
/// silently; any other failure is logged ("[device link] settings could not
/// be read (...)" or "... were unreadable (...)") and gives the defaults.
DeviceLinkSettings load_device_link_settings(const std::string& data_dir);

/// Reads "installation-id", creating it with a new random UUID when it does
/// not exist, and checks it as "device installation ID" (200 characters).
/// Failures: "could not read the device installation ID: {error}", "could
/// not save the device installation ID: {error}", "device installation ID
/// is required" / "is invalid".
Result<std::string> load_installation_id(const std::string& data_dir);

/// Writes `bytes` to `dir/name` through the sibling whose extension is
/// replaced by "tmp" (a name without extension gets ".tmp"). Returns 0 or
/// an errno value; the previous file is untouched on failure.
int write_sibling_atomically(const std::string& dir, std::string_view name, std::string_view bytes);

}  // namespace corvanta::device_link
