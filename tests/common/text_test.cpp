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

}  // namespace
}  // namespace corvanta
