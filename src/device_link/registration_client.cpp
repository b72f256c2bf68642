/*
 * Registers and renames the device over HTTP. Both operations join the path to the origin, fill in
 * a bearer-authenticated JSON request and pass it to one shared sender, which creates a client for
 * that request alone. Failures to build or send the request become "unreachable", and a non-2xx
 * status is sorted by one shared function. Only registration reads the body of a successful
 * answer. No state is kept between calls, and the calling thread waits for the answer.
 */
#include "device_link/registration_client.h"

#include "account/backend_origin.h"
#include "common/text.h"
#include "net/http_client.h"

namespace corvanta::device_link {
namespace {

namespace jd = json_decode;

// A device ID comes from the backend; it names one path segment and nothing
// more (dots are encoded too, so ".." cannot climb).
std::string encode_segment(std::string_view text) {
  // Each byte outside the plain set becomes a percent sign and two hex digits, high half first:
  // "/" is 0x2F, so 2 and 15 pick "2" and "F" and give "%2F". A multi-byte UTF-8 character is
  // encoded byte by byte.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative, and the shift below would index
    // before the start of kHex.
    auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' ||
        c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

Json nullable(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Sends one request with the link's client settings; the response or the
// "unreachable" error.
std::variant<HttpResponse, RegistrationError> send(const HttpRequest& request,
                                                   const RegistrationClientOptions& options) {
  HttpClientOptions client_options;
  client_options.user_agent = std::string(kDeviceLinkUserAgent);
  client_options.timeout = options.timeout;
  client_options.test = options.test;
  auto client = HttpClient::create(std::move(client_options));
  if (!client) {
    return RegistrationError{RegistrationErrorKind::unreachable,
                             "could not reach the backend: " + client.error()};
  }
  auto response = client->send(request);
  if (!response) {
    return RegistrationError{RegistrationErrorKind::unreachable,
                             "could not reach the backend: " + response.error()};
  }
  return std::move(response).value();
}

// Shares the kind used for transport failures, so callers need no separate case for an origin that
// cannot be joined with the path.
RegistrationError unbuildable_url() {
  return RegistrationError{RegistrationErrorKind::unreachable,
                           "could not reach the backend: the request URL is invalid"};
}

bool success(int status) { return status >= 200 && status <= 299; }

}  // namespace

// Expects a status already known not to be 2xx; a 200 passed here would come out as a refusal.
RegistrationError registration_status_error(int status, std::string_view body) {
  if (status == 404) {
    return {RegistrationErrorKind::not_offered,
            "this backend does not offer device linking yet (ENABLE_DEVICE_LINK is off)"};
  }
  if (status == 401 || status == 403) {
    return {RegistrationErrorKind::unauthorized,
            "the backend rejected this desktop session; sign in again"};
  }
  // The body is cut to a prefix, so that a long error page does not fill the message shown to
  // users.
  return {RegistrationErrorKind::refused, "the backend refused the device (HTTP " +
                                              std::to_string(status) +
                                              "): " + utf8_prefix(body, 300)};
}

// The result is a variant of two outcomes: a string is the device ID, and failure text always
// travels inside a RegistrationError.
std::variant<std::string, RegistrationError> register_device(
    std::string_view origin, std::string_view access_token, std::string_view installation_id,
    const DeviceDescriptor& descriptor, const RegistrationClientOptions& options) {
  auto url = join_backend_path(origin, "api/devices");
  if (!url) return unbuildable_url();
  HttpRequest request;
  request.method = HttpMethod::post;
  request.url = *url;
  request.bearer_token = std::string(access_token);
  // Absent arch and channel are sent as explicit nulls, not left out.
  request.json_body = Json{{"installationId", installation_id},
                           {"kind", "desktop"},
                           {"name", descriptor.name},
                           {"platform", descriptor.platform},
                           {"arch", nullable(descriptor.arch)},
                           {"appLine", descriptor.app_line},
                           {"appVersion", descriptor.app_version},
                           {"channel", nullable(descriptor.channel)}};
  auto sent = send(request, options);
  if (auto* error = std::get_if<RegistrationError>(&sent)) return std::move(*error);
  auto& response = std::get<HttpResponse>(sent);
  if (!success(response.status)) return registration_status_error(response.status, response.body);
  // The lambda joins both ways a 2xx body can be unusable, text that does not parse and an object
  // without a usable "deviceId", into one Result, so both get the same message prefix below.
  auto decoded = [&]() -> Result<std::string> {
    auto parsed = parse_json_strict(response.body);
    if (!parsed) return std::move(parsed).take_error();
    return jd::decode([&] {
      jd::expect_object(*parsed, "struct RegisterResponse");
      return jd::string_field(*parsed, "deviceId");
    });
  }();
  if (!decoded) {
    // The backend did answer, so this counts as refused and not as unreachable.
    return RegistrationError{RegistrationErrorKind::refused,
                             "invalid registration reply: " + decoded.error()};
  }
  return std::move(decoded).value();
}

std::optional<RegistrationError> rename_device(std::string_view origin,
                                               std::string_view access_token,
                                               std::string_view device_id, std::string_view name,
                                               const RegistrationClientOptions& options) {
  // The ID becomes part of the path, so it is encoded first: "a/b" gives "api/devices/a%2Fb",
  // still one segment.
  auto url = join_backend_path(origin, "api/devices/" + encode_segment(device_id));
  if (!url) return unbuildable_url();
  HttpRequest request;
  request.method = HttpMethod::patch;
  request.url = *url;
  request.bearer_token = std::string(access_token);
  request.json_body = Json{{"name", name}};
  auto sent = send(request, options);
  if (auto* error = std::get_if<RegistrationError>(&sent)) return std::move(*error);
  auto& response = std::get<HttpResponse>(sent);
  if (!success(response.status)) return registration_status_error(response.status, response.body);
  return std::nullopt;
}

}  // namespace corvanta::device_link
