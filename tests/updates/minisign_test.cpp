// Signatures made by the real minisign tool, checked with libsodium.
#include <gtest/gtest.h>

#include "common/base64.h"
#include "release_fixture.h"
#include "updates/minisign.h"

namespace corvanta::testing {
namespace {

// The span borrows the string's storage, so the string must outlive every use of it. A temporary
// such as read_file(package) lasts until the end of the full expression, long enough for a verify
// call in the same statement.
std::span<const unsigned char> bytes(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// The lines of a signature file given in Base64.
std::vector<std::string> lines_of(const std::string& signature_b64) {
  std::string text = *base64_decode(signature_b64);
  std::vector<std::string> lines;
  // A final newline adds no empty line: for "a\nb\n", `at` goes 0, 2, 4 and stops at the size.
  // Without a last newline, `end` is npos and substr stops at the end of the text.
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// Base64 of a signature file with one line replaced.
std::string with_line(const std::string& signature_b64, std::size_t index, const std::string& line) {
  auto lines = lines_of(signature_b64);
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return base64_encode(out);
}

TEST(Minisign, VerifiesPrehashedAndLegacySignaturesOfTheTool) {
  TempDir dir;
  const std::string package = dir.file("package.tar.gz");
  write_file(package, std::string(100000, 'x') + "end");
  auto key = parse_minisign_public_key(dev_public_key());
  ASSERT_TRUE(key.ok()) << key.error();

  for (bool legacy : {false, true}) {
    auto signature = parse_minisign_signature(minisign_sign(package, legacy));
    ASSERT_TRUE(signature.ok()) << signature.error();
    EXPECT_EQ(signature->prehashed, !legacy);
    EXPECT_EQ(signature->trusted_comment, "test package");
    EXPECT_TRUE(verify_minisign(*key, *signature, bytes(read_file(package))).ok());

    auto tampered = read_file(package);
    // Byte 5 is one of the 'x' fill bytes, so the length stays 100003 and only the contents
    // differ.
    tampered[5] = 'y';
    auto refused = verify_minisign(*key, *signature, bytes(tampered));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "The signature verification failed");
  }
}

TEST(Minisign, RefusesAChangedTrustedCommentAnotherKeyAndOtherAlgorithms) {
  TempDir dir;
  const std::string package = dir.file("p");
  write_file(package, "contents");
  auto key = *parse_minisign_public_key(dev_public_key());
  const std::string good = minisign_sign(package);

  auto comment = parse_minisign_signature(with_line(good, 2, "trusted comment: another file"));
  ASSERT_TRUE(comment.ok());
  EXPECT_EQ(verify_minisign(key, *comment, bytes("contents")).error(),
            "The signature verification failed");

  // -W makes a key without a password, so neither this command nor the signing below prompts for
  // one.
  ASSERT_EQ(run_process({program("minisign"), "-G", "-W", "-p", dir.file("other.pub"), "-s",
                         dir.file("other.key")}).exit_code, 0);
  auto other = parse_minisign_signature(minisign_sign(package, false, dir.file("other.key")));
  ASSERT_TRUE(other.ok());
  // The signature carries the id of its key, which gives a mismatch its own error, distinct from a
  // failed verification.
  EXPECT_EQ(verify_minisign(key, *other, bytes("contents")).error(),
            "the package was signed with another key than this build trusts");

  // The algorithm is the first two bytes of the signature line.
  std::string raw = *base64_decode(lines_of(good).at(1));
  raw[0] = 'X';
  raw[1] = 'y';
  auto unsupported = parse_minisign_signature(with_line(good, 1, base64_encode(raw)));
  ASSERT_FALSE(unsupported.ok());
  EXPECT_EQ(unsupported.error(), "the package signature uses an unsupported algorithm");

  // In order: text that is not Base64, a file with too few lines, a first line without the
  // "untrusted comment:" prefix, and a global signature of the wrong length.
  for (const std::string& bad :
       {std::string("not base64!"), base64_encode("just text"), with_line(good, 0, "comment"),
        with_line(good, 3, base64_encode("short"))}) {
    auto parsed = parse_minisign_signature(bad);
    ASSERT_FALSE(parsed.ok()) << bad;
    EXPECT_EQ(parsed.error(), "the package signature is not a minisign signature");
  }
}

TEST(Minisign, ReadsThePublicKeySettingInBothForms) {
  auto file_form = parse_minisign_public_key(dev_public_key());
  ASSERT_TRUE(file_form.ok());
  EXPECT_EQ(dev_public_key().size(), 152u);
  std::string text = read_file(dev_public_key_file());
  // The key line follows the comment line: 42 bytes (2 of algorithm, 8 of key id, 32 of key) make
  // 56 Base64 characters without padding.
  std::string key_line = text.substr(text.find('\n') + 1, 56);
  auto line_form = parse_minisign_public_key(key_line);
  ASSERT_TRUE(line_form.ok());
  EXPECT_EQ(line_form->key, file_form->key);
  EXPECT_EQ(parse_minisign_public_key("").error(), "the update public key of this build is invalid");
  EXPECT_FALSE(parse_minisign_public_key(base64_encode("untrusted comment: x\n")).ok());
}

}  // namespace
}  // namespace corvanta::testing
