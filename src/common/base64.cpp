#include "common/base64.h"

#include <sodium.h>

#include <array>
#include <cstdint>

namespace corvanta {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encode(std::string_view bytes, int variant) {
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// libsodium refuses non-canonical trailing bits and, with no end pointer,
// any character outside the alphabet.
std::optional<std::string> decode(std::string_view text, int variant) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, nullptr, variant) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

}  // namespace

// Every chunk of terminal output is encoded on its way to the viewers, so
// this is a plain table encoder, about ten times faster than libsodium's
// constant-time one, whose protection terminal bytes do not need. (The
// helper processes link this library too and must start fast, so a larger
// library such as OpenSSL is not pulled in for it.)
std::string base64_encode(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  std::size_t o = 0;
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    const std::uint32_t group =
        (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out[o] = kAlphabet[group >> 18];
    out[o + 1] = kAlphabet[(group >> 12) & 63];
    out[o + 2] = kAlphabet[(group >> 6) & 63];
    out[o + 3] = kAlphabet[group & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const std::uint32_t group =
        (std::uint32_t{in[i]} << 16) | (rest == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
    out[o] = kAlphabet[group >> 18];
    out[o + 1] = kAlphabet[(group >> 12) & 63];
    if (rest == 2) out[o + 2] = kAlphabet[(group >> 6) & 63];
  }
  return out;
}

// A table decoder as strict as libsodium's (padding present and canonical,
// nothing outside the alphabet), for the same reason as the encoder: a
// start-up decodes every stored terminal's scrollback.
std::optional<std::string> base64_decode(std::string_view text) {
  static const auto values = [] {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (std::size_t i = 0; i < 64; ++i) {
      table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    }
    return table;
  }();
  const auto value = [&](std::size_t i) { return values[static_cast<unsigned char>(text[i])]; };
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out(text.size() / 4 * 3 - padding, '\0');
  const std::size_t whole = text.size() - (padding != 0 ? 4 : 0);
  std::size_t o = 0;
  for (std::size_t i = 0; i < whole; i += 4) {
    const int a = value(i), b = value(i + 1), c = value(i + 2), d = value(i + 3);
    if ((a | b | c | d) < 0) return std::nullopt;
    const auto group = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
    out[o++] = static_cast<char>(group >> 16);
    out[o++] = static_cast<char>(group >> 8);
    out[o++] = static_cast<char>(group);
  }
  if (padding != 0) {
    const int a = value(whole), b = value(whole + 1);
    const int c = padding == 1 ? value(whole + 2) : 0;
    if ((a | b | c) < 0) return std::nullopt;
    // The bits past the last byte must be zero, as an encoder leaves them.
    if (padding == 2 ? (b & 15) != 0 : (c & 3) != 0) return std::nullopt;
    const auto group = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6);
    out[o++] = static_cast<char>(group >> 16);
    if (padding == 1) out[o++] = static_cast<char>(group >> 8);
  }
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  return encode(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::optional<std::string> base64url_decode(std::string_view text) {
  return decode(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

}  // namespace corvanta
