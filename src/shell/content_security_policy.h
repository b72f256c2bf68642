// The content security policy sent with every UI response.
#pragma once

#include <cstdint>
#include <string>

namespace corvanta::shell {

/// The window's policy, with the shell's own origin (http and ws on
/// 127.0.0.1:{port}, and on localhost:{port}, which the server also
/// answers) standing in for the command bridge. The page may connect only
/// to that and to the backends an environment may name: https on the
/// production domain and its subdomains and on subdomains of the preview
/// domain, and plain http on loopback. It sets no base URL, submits forms
/// only to itself and embeds no plug-in content.
std::string content_security_policy(std::uint16_t port);

}  // namespace corvanta::shell
