// How this desktop describes itself to the backend.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace corvanta::device_link {

/// The product name in device names.
inline constexpr std::string_view kDeviceProductName = "Corvanta";

struct DeviceDescriptor {
  std::string name;
  std::string platform;             // "windows", "macos" or "linux"
  std::optional<std::string> arch;  // "x86_64", "aarch64", ...; absent when unknown
  std::string app_line;             // "beta" or "stable"
  std::string app_version;
  std::optional<std::string> channel;  // the release channel named at bind time

  bool operator==(const DeviceDescriptor&) const = default;
};

/// "{host} ({product})": the host name trimmed and cut at its first
/// ".local"; the product name alone when the host is absent, empty or not
/// UTF-8.
std::string device_name(const std::optional<std::string>& host_name, std::string_view product);

/// The descriptor of this build on this machine (host name from
/// gethostname), without a channel; the line is "beta" when the
/// application identifier ends with ".beta".
DeviceDescriptor build_descriptor(std::string_view app_identifier, std::string_view app_version);

/// The `device` object of the hello frame: name, platform, arch, appLine,
/// appVersion, channel, in that order.
Json device_json(const DeviceDescriptor& descriptor);

}  // namespace corvanta::device_link
