// Where a terminal runs: the folder the user named, made absolute and real.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "terminals/runtime/runtime_private.h"

namespace corvanta {

/// "~" is the home directory, "~/rest" (or "~\rest") lies under it, and an
/// empty text or one holding NUL means the home directory; anything else is
/// a path. Returns the canonical directory (symbolic links resolved). Fails
/// with "could not resolve your home directory: {error}", "could not open
/// {path}: {error}" or "{path} is not a directory".
Result<std::string> resolve_terminal_folder(std::string_view text);

}  // namespace corvanta
