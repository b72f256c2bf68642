// The reviewed plug-in setup steps, compiled into the application.
#pragma once

#include <string_view>

namespace corvanta {

/// The catalog document (schema "corvanta.desktop-terminal-integrations.v1"),
/// its repository address on the host chosen at build time.
std::string_view embedded_setup_catalog();

}  // namespace corvanta
