// Build-time identity of the application.
#pragma once

#include <string_view>

namespace corvanta {

struct AppIdentity {
  std::string_view identifier;
  std::string_view product_name;
  std::string_view version;
};

/// Identifier, product name and version fixed by the build.
AppIdentity app_identity();

}  // namespace corvanta
