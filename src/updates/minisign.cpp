/*
 * Reads minisign public keys and signatures and verifies messages against them with libsodium. The
 * input is Base64 of a whole minisign file, whose key and signature lines are Base64 again, so the
 * parsers decode twice. They check only form and sizes; verify_minisign alone decides whether a
 * signature holds, and it needs both parsed structures.
 */
#include "updates/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include "common/base64.h"

namespace corvanta {
namespace {

constexpr const char* kBadPublicKey = "the update public key of this build is invalid";
constexpr const char* kNotMinisign = "the package signature is not a minisign signature";
constexpr const char* kUnsupported = "the package signature uses an unsupported algorithm";
constexpr const char* kOtherKey = "the package was signed with another key than this build trusts";
constexpr const char* kFailed = "The signature verification failed";

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Signature files are a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxSignatureText = 8192;

bool sodium_ready() {
  // The static runs sodium_init once, even with several threads. It returns 1 when the library was
  // already set up, so only a negative value is a failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Lines without their "\n" or "\r\n"; a final newline adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    // Without a newline, end is npos and substr takes the rest. "a\r\nb\n" gives "a" and "b".
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

template <std::size_t N>
void copy_into(std::array<unsigned char, N>& out, std::string_view bytes) {
  // Reads N bytes unconditionally, so callers must have checked the length first.
  std::copy_n(bytes.begin(), N, out.begin());
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_text) {
  auto decoded = base64_decode(base64_text);
  if (!decoded) return fail(kBadPublicKey);
  std::string_view key_line = *decoded;
  // Two forms are accepted: the whole key file, or the key line alone. For the file, the second
  // line goes through this function again and takes the other path.
  if (decoded->starts_with(kUntrustedPrefix)) {
    auto lines = split_lines(*decoded);
    if (lines.size() != 2) return fail(kBadPublicKey);
    return parse_minisign_public_key(lines[1]);
  }
  // The key line itself: "Ed", the key ID and the Ed25519 key.
  if (key_line.size() != 42 || !key_line.starts_with("Ed")) return fail(kBadPublicKey);
  MinisignPublicKey key;
  copy_into(key.key_id, key_line.substr(2, 8));
  copy_into(key.key, key_line.substr(10, 32));
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view base64_text) {
  // Measured on the Base64 text before decoding, so at most 6144 bytes are ever decoded.
  if (base64_text.size() > kMaxSignatureText) return fail(kNotMinisign);
  auto decoded = base64_decode(base64_text);
  if (!decoded) return fail(kNotMinisign);
  auto lines = split_lines(*decoded);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return fail(kNotMinisign);
  }
  auto signature = base64_decode(lines[1]);
  auto comment_signature = base64_decode(lines[3]);
  // The first signature carries its algorithm and key ID (2 + 8 + 64 = 74 bytes); the one over the
  // comment is bare, 64 bytes.
  if (!signature || signature->size() != 74 || !comment_signature ||
      comment_signature->size() != 64) {
    return fail(kNotMinisign);
  }
  MinisignSignature out;
  std::string_view algorithm = std::string_view(*signature).substr(0, 2);
  // The two names differ only in case: "ED" signs a hash of the file, "Ed" the file itself.
  if (algorithm == "ED") {
    out.prehashed = true;
  } else if (algorithm != "Ed") {
    return fail(kUnsupported);
  }
  copy_into(out.key_id, std::string_view(*signature).substr(2, 8));
  copy_into(out.signature, std::string_view(*signature).substr(10, 64));
  out.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  copy_into(out.comment_signature, *comment_signature);
  return out;
}

Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                       std::span<const unsigned char> message) {
  if (!sodium_ready()) return fail(kFailed);
  // The ID only selects the clearer message. It proves nothing, and the signature check below
  // still decides.
  if (key.key_id != signature.key_id) return fail(kOtherKey);

  int verified;
  if (signature.prehashed) {
    // The prehashed form signs the 64-byte BLAKE2b digest, so another output length would fail
    // every such signature.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, hash.size());
    crypto_generichash_update(&state, message.data(), message.size());
    crypto_generichash_final(&state, hash.data(), hash.size());
    verified = crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(),
                                           key.key.data());
  } else {
    verified = crypto_sign_verify_detached(signature.signature.data(), message.data(),
                                           message.size(), key.key.data());
  }
  if (verified != 0) return fail(kFailed);

  // The trusted comment is signed together with the file's signature.
  std::vector<unsigned char> bound(signature.signature.begin(), signature.signature.end());
  // The order is fixed, signature first: 64 bytes plus the 27 of "corvanta 1.4.0 linux-x86_64"
  // make 91 signed bytes. This ties the comment to one package, so a comment taken from another
  // signature fails.
  bound.insert(bound.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.comment_signature.data(), bound.data(), bound.size(),
                                  key.key.data()) != 0) {
    return fail(kFailed);
  }
  return {};
}

}  // namespace corvanta
