// Where a release manifest may send the package download: https on the
// download base's own host, so that a manifest cannot make the app request
// an address of its choosing (a loopback service, another network's host).
#pragma once

#include <string_view>

#include "common/result.h"

namespace corvanta {

/// Checks the manifest's package address against the URL the manifest came
/// from (both read by the parser the download itself uses). Fails with "the
/// release manifest's package address is not https on {host}: {url}"
/// (a long address is cut short).
Status check_package_url(std::string_view package_url, std::string_view manifest_url);

}  // namespace corvanta
