/*
 * Turns a base URL into a bare origin or a refusal, and joins paths onto such an origin. The
 * allowlist sees the scheme and host that the parser produced, and the returned string is rebuilt
 * from those same fields, so what was checked is what callers get.
 */
#include "account/backend_origin.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "account/web_url.h"
#include "common/text.h"

namespace corvanta {
namespace {

constexpr std::size_t kMaxBaseUrlChars = 2048;
constexpr const char* kInvalid = "backend URL is invalid";
constexpr const char* kNotOrigin =
    "backend URL must be an origin without credentials, path, query, or fragment";
constexpr const char* kHostMissing = "backend URL host is missing";
constexpr const char* kOutsideAllowlist = "backend URL is outside the desktop allowlist";

// The dot test stops names that merely end alike: for domain "site.test", "a.site.test" passes
// while "badsite.test" fails. The size test also refuses ".site.test", which has nothing before
// the dot.
bool is_subdomain_of(std::string_view host, std::string_view domain) {
  return host.size() > domain.size() + 1 && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

bool allowed(std::string_view scheme, std::string_view host) {
  if (scheme == "http") return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
  if (scheme == "https") {
    return host == production_domain() || is_subdomain_of(host, production_domain()) ||
           is_subdomain_of(host, preview_domain());
  }
  return false;
}

}  // namespace

std::string_view production_domain() { return CORVANTA_PRODUCTION_DOMAIN; }

std::string_view preview_domain() { return CORVANTA_PREVIEW_DOMAIN; }

Result<std::string> normalize_backend_origin(std::string_view base_url) {
  auto text = required_text(base_url, "backend URL", kMaxBaseUrlChars);
  if (!text) return std::move(text).take_error();
  auto url = parse_web_url(*text);
  if (!url) return fail(kInvalid);
  if (!url->username.empty() || url->password || url->query || url->fragment ||
      (!url->path.empty() && url->path != "/")) {
    return fail(kNotOrigin);
  }
  if (!url->host) return fail(kHostMissing);
  // Hosts come back lower-cased and serialised; IPv6 loopback is "[::1]".
  if (!allowed(url->scheme, *url->host)) return fail(kOutsideAllowlist);
  std::string origin = url->scheme + "://" + *url->host;
  if (url->port) origin += ":" + std::to_string(*url->port);
  return origin + "/";
}

std::optional<std::string> join_backend_path(std::string_view origin, std::string_view relative) {
  auto base = boost::urls::parse_uri(origin);
  auto ref = boost::urls::parse_relative_ref(relative);
  if (!base || !ref) return std::nullopt;
  boost::urls::url joined;
  if (!boost::urls::resolve(*base, *ref, joined)) return std::nullopt;
  return std::string(joined.buffer());
}

}  // namespace corvanta
