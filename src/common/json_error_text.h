// The JSON library's exception messages as the user should read them.
#pragma once

#include <exception>
#include <string>

namespace corvanta {

/// The message of a JSON library exception without the tag the library
/// puts in front ("[json.exception.parse_error.101] ").
std::string json_error_text(const std::exception& error);

}  // namespace corvanta
