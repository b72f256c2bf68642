// Single-line diagnostics on standard error, for failures no caller can see.
#pragma once

#include <string_view>

namespace corvanta::diag {

/// "[desktop terminals] {message}": terminal runtime and event receiver.
void terminals(std::string_view message);

/// "[device link] {message}".
void device_link(std::string_view message);

/// "Corvanta terminal supervisor: {message}".
void supervisor(std::string_view message);

/// "[corvanta terminal events] {message}": hook bridge debugging only.
void hook_bridge(std::string_view message);

/// The message and a line break, written in one call so lines never interleave.
void line(std::string_view prefix, std::string_view message);

}  // namespace corvanta::diag
