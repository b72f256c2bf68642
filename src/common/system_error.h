// Operating-system error texts for the "{error}" part of messages.
#pragma once

#include <string>

namespace corvanta {

/// "No such file or directory (os error 2)" for errno 2.
std::string os_error_text(int err);

/// os_error_text(errno), read at the call.
std::string last_os_error();

}  // namespace corvanta
