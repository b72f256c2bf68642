#include <gtest/gtest.h>

#include "common/text.h"

namespace corvanta {
namespace {

TEST(RequiredText, TrimsAndChecks) {
  struct Case {
    std::string input;
    std::size_t limit;
    std::string expected;  // "!" prefix: the error text
  };
  const Case cases[] = {
      {"  abc\n", 200, "abc"},
      {"\u00a0abc\u3000", 200, "abc"},  // Unicode white space is trimmed too
      {"   ", 200, "!label is required"},
      {"", 200, "!label is required"},
      {"a\nb", 200, "!label is invalid"},
      {"a\rb", 200, "!label is invalid"},
      {std::string("a\0b", 3), 200, "!label is invalid"},
      {"abcd", 3, "!label is invalid"},
      {"\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u00e9"},  // characters, not bytes
  };
  for (const auto& c : cases) {
    auto result = required_text(c.input, "label", c.limit);
    if (c.expected.rfind('!', 0) == 0) {
      ASSERT_FALSE(result) << c.input;
      EXPECT_EQ(result.error(), c.expected.substr(1));
    } else {
      ASSERT_TRUE(result) << c.input;
      EXPECT_EQ(*result, c.expected);
    }
  }
}

TEST(ValidToken, BoundsAndForbiddenBytes) {
  EXPECT_TRUE(valid_token("a"));
  EXPECT_TRUE(valid_token(std::string(200, 'x')));
  EXPECT_FALSE(valid_token(""));
  EXPECT_FALSE(valid_token(std::string(201, 'x')));
  EXPECT_FALSE(valid_token("a\nb"));
  EXPECT_FALSE(valid_token("a\rb"));
  EXPECT_FALSE(valid_token(std::string("a\0b", 3)));
}

TEST(Utf8, PrefixAndLength) {
  EXPECT_EQ(utf8_length("h\u00e9llo"), 5u);
  EXPECT_EQ(utf8_prefix("h\u00e9llo", 2), "h\u00e9");
  EXPECT_TRUE(valid_utf8("h\u00e9llo"));
  EXPECT_FALSE(valid_utf8("\xff"));
  EXPECT_FALSE(valid_utf8("\xed\xa0\x80"));  // a surrogate
}

TEST(Utf8, DecodesOneSequence) {
  const struct {
    std::string text;
    std::size_t length;  // 0: not well-formed
    char32_t scalar;
  } cases[] = {
      {"a", 1, U'a'},
      {"\u00e9x", 2, U'\u00e9'},
      {"\u3000", 3, U'\u3000'},
      {"\U0001F600", 4, U'\U0001F600'},
      {"\xC0\xA0", 0, 0},          // an overlong blank
      {"\xE0\x80\xA0", 0, 0},      // overlong
      {"\xED\xA0\x80", 0, 0},      // a surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xE2\x80", 0, 0},          // cut short
      {"\xE2\x80x", 0, 0},         // not a continuation byte
      {"\x80", 0, 0},
      {"\xF8\x88\x80\x80\x80", 0, 0},
  };
  for (const auto& c : cases) {
    char32_t scalar = 0;
    EXPECT_EQ(decode_utf8(c.text, 0, &scalar), c.length) << c.text;
    if (c.length != 0) {
      EXPECT_EQ(scalar, c.scalar) << c.text;
    }
  }
  char32_t scalar = 0;
  EXPECT_EQ(decode_utf8("ab\u00e9", 2, &scalar), 2u);
  EXPECT_EQ(scalar, U'\u00e9');
}

}  // namespace
}  // namespace corvanta
