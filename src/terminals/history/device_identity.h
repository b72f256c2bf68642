// The per-installation terminal device ID in {data_dir}/terminal-device-id.
#pragma once

#include <string>

#include "common/result.h"

namespace corvanta {

/// Reads the ID (checked with required_text, label "terminal device ID",
/// 200 characters) or creates a new UUID and writes it atomically.
Result<std::string> load_or_create_terminal_device_id(const std::string& data_dir);

}  // namespace corvanta
