// Minisign signatures checked with libsodium: Ed25519 over the file itself
// (the legacy "Ed" form) or over its BLAKE2b-512 hash (the "ED" form), and
// the second signature that binds the trusted comment to the first.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvanta {

struct MinisignPublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers BLAKE2b-512 of the file
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: "
  std::array<unsigned char, 64> comment_signature{};
};

/// The build's key: Base64 of a minisign public key file (comment line and
/// key line), or the key line alone. Fails with "the update public key of
/// this build is invalid".
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_text);

/// A release manifest's "signature": Base64 of a minisign signature file.
/// Fails with "the package signature is not a minisign signature" or "the
/// package signature uses an unsupported algorithm".
Result<MinisignSignature> parse_minisign_signature(std::string_view base64_text);

/// Checks `message` (the whole package) against the signature and its
/// trusted comment. Fails with "the package was signed with another key
/// than this build trusts" or "The signature verification failed".
Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                       std::span<const unsigned char> message);

}  // namespace corvanta
