// Creating and renaming this desktop's device record on the backend
// (POST "api/devices", PATCH "api/devices/{deviceId}").
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "device_link/device_descriptor.h"
#include "net/tls_test_trust.h"

namespace corvanta::device_link {

inline constexpr std::string_view kDeviceLinkUserAgent = "Corvanta Desktop Device Link";

enum class RegistrationErrorKind {
  not_offered,    // HTTP 404
  unauthorized,   // HTTP 401 or 403
  refused,        // any other non-2xx status, and a 2xx answer that cannot be decoded
  unreachable,    // the request could not be sent or its answer not read
};

struct RegistrationError {
  RegistrationErrorKind kind;
  std::string message;  // as users see it
};

struct RegistrationClientOptions {
  std::chrono::milliseconds timeout{15000};
  TlsTestTrust test;  // tests only
};

/// Registers the installation; the backend's device ID or the error.
std::variant<std::string, RegistrationError> register_device(
    std::string_view origin, std::string_view access_token, std::string_view installation_id,
    const DeviceDescriptor& descriptor, const RegistrationClientOptions& options = {});

/// Renames the device (`name` already checked); nullopt on any 2xx answer.
std::optional<RegistrationError> rename_device(std::string_view origin,
                                               std::string_view access_token,
                                               std::string_view device_id, std::string_view name,
                                               const RegistrationClientOptions& options = {});

/// The error for a non-2xx status and its body.
RegistrationError registration_status_error(int status, std::string_view body);

}  // namespace corvanta::device_link
