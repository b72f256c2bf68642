#include "common/secrets_equal.h"

#include <gtest/gtest.h>

#include <string>

namespace corvanta {
namespace {

TEST(SecretsEqual, ComparesEveryByteAndTheLength) {
  EXPECT_TRUE(secrets_equal("", ""));
  EXPECT_TRUE(secrets_equal("nonce-1", "nonce-1"));
  EXPECT_TRUE(secrets_equal(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(secrets_equal(std::string("a\0b", 3), std::string("a\0c", 3)));
  EXPECT_FALSE(secrets_equal("nonce-1", "nonce-2"));
  EXPECT_FALSE(secrets_equal("Xonce-1", "nonce-1"));
  EXPECT_FALSE(secrets_equal("nonce", "nonce-1"));
  EXPECT_FALSE(secrets_equal("nonce-1", "nonce"));
  EXPECT_FALSE(secrets_equal("", "x"));
}

}  // namespace
}  // namespace corvanta
