#include "updates/package_url.h"

#include <boost/url/parse.hpp>

#include <string>

namespace corvanta {
namespace {

constexpr std::size_t kShownUrlChars = 200;

// The host as the download connects to it, names lower-cased; empty when
// the text is not an absolute URL with a host.
std::string host_of(const boost::urls::url_view& url) {
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      return std::string(url.host_address());
    case boost::urls::host_type::name: {
      std::string host = url.host();
      for (char& c : host) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      return host;
    }
    default:
      return "";
  }
}

}  // namespace

Status check_package_url(std::string_view package_url, std::string_view manifest_url) {
  auto manifest = boost::urls::parse_uri(manifest_url);
  const std::string expected = manifest ? host_of(*manifest) : "";
  auto package = boost::urls::parse_uri(package_url);
  if (!expected.empty() && package && package->scheme_id() == boost::urls::scheme::https &&
      host_of(*package) == expected) {
    return {};
  }
  std::string shown(package_url.substr(0, kShownUrlChars));
  if (package_url.size() > kShownUrlChars) shown += "…";
  return fail("the release manifest's package address is not https on " + expected + ": " + shown);
}

}  // namespace corvanta
