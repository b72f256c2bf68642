// The development update key. Its secret half lies in the repository
// (tests/fixtures/updates), so anyone can sign a package with it: only a
// build configured for development trust installs what it signed.
#pragma once

#include <string_view>

namespace corvanta {

/// Base64 of the development key's minisign public key file.
std::string_view development_public_key();

}  // namespace corvanta
