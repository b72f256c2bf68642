#include <gtest/gtest.h>
#include <sodium.h>

#include <random>
#include <set>

#include "common/base64.h"
#include "common/clock.h"
#include "common/json.h"
#include "common/uuid.h"

namespace corvanta {
namespace {

TEST(Uuid, NewIsVersion4LowerHyphenated) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = new_uuid();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos);
    ASSERT_TRUE(parse_uuid(id));
    EXPECT_EQ(format_uuid(*parse_uuid(id)), id);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Uuid, ParsesTheUsualFormsOnly) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (std::string text : {canonical, std::string("67E55044-10B1-426F-9247-BB680E5FE0C8"),
                           std::string("67e5504410b1426f9247bb680e5fe0c8"),
                           "{" + canonical + "}", "urn:uuid:" + canonical}) {
    auto parsed = parse_uuid(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(format_uuid(*parsed), canonical);
  }
  for (std::string text : {std::string(""), std::string("not-a-uuid"), canonical + "0",
                           std::string("67e55044-10b1-426f-9247_bb680e5fe0c8"),
                           std::string("g7e55044-10b1-426f-9247-bb680e5fe0c8")}) {
    EXPECT_FALSE(parse_uuid(text)) << text;
  }
}

TEST(Base64, StandardRequiresCanonicalPadding) {
  EXPECT_EQ(base64_encode("hi?"), "aGk/");
  EXPECT_EQ(base64_encode("h"), "aA==");
  EXPECT_EQ(base64_decode("aA==").value(), "h");
  EXPECT_EQ(base64_decode("").value(), "");
  EXPECT_FALSE(base64_decode("aA"));     // padding missing
  EXPECT_FALSE(base64_decode("aB=="));   // non-zero trailing bits
  EXPECT_FALSE(base64_decode("aA==aA==")); // data after padding
  EXPECT_FALSE(base64_decode("a A=="));  // white space
  EXPECT_FALSE(base64_decode("aGk_"));   // URL-safe alphabet
  EXPECT_FALSE(base64_decode("aGl="));   // non-zero trailing bits, one pad
  EXPECT_FALSE(base64_decode("===="));   // padding alone
  EXPECT_FALSE(base64_decode("aGk=aGk=")); // padding inside
  EXPECT_FALSE(base64_decode("aGk\x80")); // a byte outside ASCII
}

// The encoder is this project's own and the decoder libsodium's: every
// length around a group of three, and every byte value, must survive the
// round trip byte for byte.
TEST(Base64, EncodingRoundTripsAnyBytes) {
  for (std::size_t size : {0u, 1u, 2u, 3u, 4u, 5u, 256u, 4095u, 4096u, 65537u}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + size) & 0xff);
    const std::string text = base64_encode(bytes);
    EXPECT_EQ(text.size(), (size + 2) / 3 * 4) << size;
    auto back = base64_decode(text);
    ASSERT_TRUE(back) << size;
    EXPECT_TRUE(*back == bytes) << size;
  }
}

// The decoder is this project's own; libsodium's strict decoder is the
// reference: short random texts over a few letters, padding and strays
// must be accepted or refused alike, with the same bytes. (Bytes above
// 0x7f are left out: libsodium takes some of them for letters, and this
// decoder refuses them, as the padding test shows.)
TEST(Base64, DecoderAgreesWithLibsodium) {
  std::mt19937 random(7);
  const std::string letters = "AQgw+/=_ -z9";
  for (int round = 0; round < 50000; ++round) {
    std::string text(random() % 13, '\0');
    for (char& c : text) c = letters[random() % letters.size()];
    std::string reference(text.size(), '\0');
    std::size_t length = 0;
    const bool accepted =
        sodium_base642bin(reinterpret_cast<unsigned char*>(reference.data()), reference.size(),
                          text.data(), text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) == 0;
    reference.resize(length);
    auto ours = base64_decode(text);
    ASSERT_EQ(ours.has_value(), accepted) << text;
    if (accepted) {
      EXPECT_EQ(*ours, reference) << text;
    }
  }
}

TEST(Base64, UrlSafeHasNoPadding) {
  std::string bytes = "\xfb\xff";
  EXPECT_EQ(base64url_encode(bytes), "-_8");
  EXPECT_EQ(base64url_decode("-_8").value(), bytes);
  EXPECT_FALSE(base64url_decode("-_8="));
  EXPECT_FALSE(base64url_decode("+/8"));
}

TEST(StrictJson, RefusesDuplicateKeysAtAnyDepth) {
  EXPECT_TRUE(parse_json_strict(R"({"a":1,"b":{"a":2}})"));
  auto top = parse_json_strict(R"({"a":1,"a":2})");
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error(), "duplicate field `a`");
  auto nested = parse_json_strict(R"({"list":[{"id":"x","id":"y"}]})");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error(), "duplicate field `id`");
  EXPECT_FALSE(parse_json_strict(R"({"a":1} x)"));
  EXPECT_FALSE(parse_json_strict("{"));
}

TEST(StrictJson, RefusesNestingDeeperThanTheLimit) {
  auto nested = [](std::size_t levels, char open, char close) {
    return std::string(levels, open) + std::string(levels, close);
  };
  EXPECT_TRUE(parse_json_strict(nested(kJsonMaxDepth, '[', ']')));
  // A document of brackets alone, as deep as a link frame can carry: its
  // first copy would recurse a hundred thousand times.
  for (const std::string& text :
       {nested(kJsonMaxDepth + 1, '[', ']'), nested(100000, '[', ']'),
        "{\"params\":" + std::string(200, '[') + std::string(200, ']') + "}"}) {
    auto parsed = parse_json_strict(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), "JSON nests deeper than 128 levels");
  }
  std::string objects;
  for (std::size_t i = 0; i < kJsonMaxDepth + 1; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kJsonMaxDepth + 1, '}');
  EXPECT_FALSE(parse_json_strict(objects));
  // Depth is nesting, not the count of values: siblings do not add up.
  std::string siblings = "[";
  for (int i = 0; i < 1000; ++i) siblings += std::string(i ? ",[[]]" : "[[]]");
  EXPECT_TRUE(parse_json_strict(siblings + "]"));
}

TEST(StrictJson, DecoderMessages) {
  using namespace json_decode;
  Json obj = Json::parse(R"({"s":"x","n":300,"neg":-1,"f":1.5,"b":true,"v":"maybe","z":null})");
  auto message = [&](auto f) {
    auto result = decode([&] { return f(), 0; });
    return result ? std::string("ok") : result.error();
  };
  EXPECT_EQ(message([&] { return string_field(obj, "missing"); }), "missing field `missing`");
  EXPECT_EQ(message([&] { return string_field(obj, "n"); }),
            "invalid type: integer `300`, expected a string");
  EXPECT_EQ(message([&] { return u8_field(obj, "n"); }),
            "invalid value: integer `300`, expected u8");
  EXPECT_EQ(message([&] { return u32_field(obj, "neg"); }),
            "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(message([&] { return u64_field(obj, "f"); }),
            "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(message([&] { return as_variant(member(obj, "v"), {"yes", "no"}); }),
            "unknown variant `maybe`, expected one of `yes`, `no`");
  EXPECT_EQ(message([&] { return optional_string(obj, "z"); }), "ok");
  EXPECT_EQ(message([&] { return optional_string(obj, "absent"); }), "ok");
  EXPECT_EQ(message([&] { return bool_field(obj, "b"); }), "ok");
}

TEST(StrictJson, PrettyPrintUsesTwoSpaces) {
  Json value = Json::object();
  value["a"] = Json::array({1});
  value["b"] = Json::object();
  EXPECT_EQ(json_pretty(value), "{\n  \"a\": [\n    1\n  ],\n  \"b\": {}\n}");
  EXPECT_EQ(json_compact(value), R"({"a":[1],"b":{}})");
}

TEST(Clock, NowMillisIsCurrent) {
  // 2020-01-01 in milliseconds; a sanity bound, not a timing test.
  EXPECT_GT(now_millis(), 1577836800000ULL);
}

}  // namespace
}  // namespace corvanta
