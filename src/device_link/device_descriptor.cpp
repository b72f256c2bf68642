#include "device_link/device_descriptor.h"

#include <unistd.h>

#include <climits>

#include "common/text.h"

namespace corvanta::device_link {
namespace {

std::optional<std::string> host_name() {
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
  return std::string(buffer);
}

std::optional<std::string> build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#else
  return std::nullopt;
#endif
}

std::string build_platform() {
#if defined(__APPLE__)
  return "macos";
#elif defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

}  // namespace

std::string device_name(const std::optional<std::string>& host, std::string_view product) {
  if (!host || !valid_utf8(*host)) return std::string(product);
  std::string_view trimmed = trim_unicode_whitespace(*host);
  if (auto local = trimmed.find(".local"); local != std::string_view::npos) {
    trimmed = trimmed.substr(0, local);
  }
  if (trimmed.empty()) return std::string(product);
  return std::string(trimmed) + " (" + std::string(product) + ")";
}

DeviceDescriptor build_descriptor(std::string_view app_identifier, std::string_view app_version) {
  DeviceDescriptor descriptor;
  descriptor.name = device_name(host_name(), kDeviceProductName);
  descriptor.platform = build_platform();
  descriptor.arch = build_arch();
  descriptor.app_line = app_identifier.ends_with(".beta") ? "beta" : "stable";
  descriptor.app_version = std::string(app_version);
  return descriptor;
}

Json device_json(const DeviceDescriptor& descriptor) {
  auto optional = [](const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
  };
  return Json{{"name", descriptor.name},         {"platform", descriptor.platform},
              {"arch", optional(descriptor.arch)}, {"appLine", descriptor.app_line},
              {"appVersion", descriptor.app_version}, {"channel", optional(descriptor.channel)}};
}

}  // namespace corvanta::device_link
