// The content security policy sent with every UI response.
#pragma once

#include <cstdint>
#include <string>

namespace corvanta::shell {

/// The window's policy, with the shell's own origin (http and ws on
/// 127.0.0.1:{port}) standing in for the command bridge.
std::string content_security_policy(std::uint16_t port);

}  // namespace corvanta::shell
