// The checks that run before anything is requested, the version rule, the
// manifest shapes and the date text of an offer.
#include <gtest/gtest.h>

#include "updates/channel_endpoint.h"
#include "updates/package_url.h"
#include "updates/release_date.h"
#include "updates/release_manifest.h"
#include "updates/semantic_version.h"

namespace corvanta {
namespace {

// Allowed domain for the endpoint cases. A base passes when its host is this name or ends in a dot
// plus this name, so "a.b.corvanta.example" is accepted while "evilcorvanta.example" is not.
constexpr std::string_view kDomain = "corvanta.example";
// These stay as literal text in the endpoint that channel_update_endpoint returns;
// fill_update_endpoint replaces them in a second step.
const std::string kPlaceholders = "/{{target}}/{{arch}}/{{current_version}}";

struct EndpointCase {
  std::string base;
  std::string channel;
  // One field serves both outcomes, so accepted and refused inputs can share a table.
  std::string expected;  // the endpoint, or the error text
};

TEST(ChannelUpdateEndpoint, ChecksChannelAndBaseInOrder) {
  // One letter over the limit: the table accepts a channel of 40 letters and refuses this one of
  // 41.
  const std::string channel41(41, 'a');
  const std::vector<EndpointCase> cases = {
      {"https://downloads.corvanta.example", "beta",
       "https://downloads.corvanta.example/update/beta" + kPlaceholders},
      {"https://downloads.corvanta.example/", "pr-12",
       "https://downloads.corvanta.example/update/pr-12" + kPlaceholders},
      {"https://corvanta.example:8443/a/", "dev-main",
       "https://corvanta.example:8443/a/update/dev-main" + kPlaceholders},
      {"HTTPS://A.B.Corvanta.Example//", std::string(40, 'z'),
       "https://a.b.corvanta.example/update/" + std::string(40, 'z') + kPlaceholders},
      // The channel is checked first and shown as given.
      {"http://evil.test", "Beta", "invalid channel name: Beta"},
      {"https://downloads.corvanta.example", "beta_1", "invalid channel name: beta_1"},
      {"https://downloads.corvanta.example", "", "invalid channel name: "},
      {"https://downloads.corvanta.example", channel41, "invalid channel name: " + channel41},
      {"https://downloads.corvanta.example", " beta", "invalid channel name:  beta"},
      // Then the base.
      {"downloads.corvanta.example", "beta", "invalid download base: relative URL without a base"},
      {"https://downloads.corvanta.example:99999", "beta", "invalid download base: invalid URL"},
      {"mailto:someone", "beta", "download base has no host"},
      {"http://downloads.corvanta.example", "beta",
       "download base not allowed: http://downloads.corvanta.example"},
      {"https://evilcorvanta.example", "beta", "download base not allowed: https://evilcorvanta.example"},
      {"https://corvanta.example.evil.test", "beta",
       "download base not allowed: https://corvanta.example.evil.test"},
      {"https://pr-1.corvanta-preview.example", "beta",
       "download base not allowed: https://pr-1.corvanta-preview.example"},
      {"https://127.0.0.1:8443", "beta", "download base not allowed: https://127.0.0.1:8443"},
      {"https://localhost", "beta", "download base not allowed: https://localhost"},
      {"http://127.0.0.1:8787", "beta", "download base not allowed: http://127.0.0.1:8787"},
  };
  for (const auto& c : cases) {
    auto endpoint = channel_update_endpoint(c.base, c.channel, kDomain);
    // Folding value and error into one string means that a refusal where an endpoint was expected,
    // or the reverse, fails with the actual text in the report.
    std::string got = endpoint ? *endpoint : endpoint.error();
    EXPECT_EQ(got, c.expected) << c.base << " " << c.channel;
  }
}

// The version carries "-", "." and "+", and all of them must arrive unchanged: a filler that
// percent-encoded "+" would ask for a different path.
TEST(ChannelUpdateEndpoint, FillsEveryPlaceholder) {
  auto endpoint = channel_update_endpoint("https://downloads.corvanta.example", "beta", kDomain);
  ASSERT_TRUE(endpoint.ok());
  EXPECT_EQ(fill_update_endpoint(*endpoint, "linux", "x86_64", "0.2.0-build.7+abc"),
            "https://downloads.corvanta.example/update/beta/linux/x86_64/0.2.0-build.7+abc");
}

// An offer depends on the two versions being different, not on which is higher, so a channel can
// also lead back to a lower version. Build metadata takes part here, unlike in compare_precedence,
// where "1.0.0+b" and "1.0.0+a" are equal.
TEST(SemanticVersion, OffersAnyDifferenceAndRefusesLooseForms) {
  struct Case {
    const char* published;
    const char* running;
    bool offered;
  };
  const Case cases[] = {
      {"0.2.0", "0.1.0", true},
      {"0.1.0", "0.2.0", true},  // a lower version too
      {"0.1.0-build.104", "0.1.0-build.103", true},
      {"0.1.0", "0.1.0-build.103", true},
      {"0.1.0+b", "0.1.0+a", true},  // build metadata counts
      {"0.1.0-build.103", "0.1.0-build.103", false},
      {"10.20.30-rc.1+sha.0ab", "10.20.30-rc.1+sha.0ab", false},
  };
  for (const auto& c : cases) {
    auto published = parse_semantic_version(c.published);
    auto running = parse_semantic_version(c.running);
    // Both must have parsed before the next line dereferences them.
    ASSERT_TRUE(published && running) << c.published << " " << c.running;
    EXPECT_EQ(update_offered(*published, *running), c.offered) << c.published << " " << c.running;
  }
  // Near misses of the strict form: missing or extra parts, a "v" prefix, leading zeros in a
  // number or a numeric pre-release part, empty identifiers, a trailing space and a non-ASCII
  // letter. The last one is well formed, but its 20-digit major number does not fit in 64 bits and
  // has to be refused rather than wrapped.
  for (const char* bad : {"", "1", "1.2", "v1.2.3", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b",
                          "1.2.3+", "1.2.3 ", "1.2.3.4", "1.2.3-é", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
  EXPECT_TRUE(parse_semantic_version("1.2.3+001"));  // leading zeros are fine in build metadata
}

// Versions in the order semver.org gives: an automatic update never moves
// to an earlier one.
TEST(SemanticVersion, RanksByPrecedence) {
  // Neighbours are chosen so that a simpler comparison would fail. Text order would put "10"
  // before "2" and "beta.11" before "beta.2"; numeric parts rank below words, a longer pre-release
  // ranks above its own prefix, and "1.0.0" ranks above all of its pre-releases. New entries must
  // go in at their rank, since the index is the expected order.
  const char* ascending[] = {"0.9.9",       "1.0.0-2",     "1.0.0-10",    "1.0.0-alpha",
                             "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta.2", "1.0.0-beta.11",
                             "1.0.0-rc.1",  "1.0.0",       "1.0.1",       "1.2.0",
                             "2.0.0"};
  const std::size_t count = std::size(ascending);
  for (std::size_t i = 0; i < count; ++i) {
    // Every pair is compared in both directions and each version with itself, 13 by 13, so a
    // comparison that is right only one way round is caught.
    for (std::size_t j = 0; j < count; ++j) {
      int order = compare_precedence(*parse_semantic_version(ascending[i]),
                                     *parse_semantic_version(ascending[j]));
      // The result must be exactly -1, 0 or 1; another negative or positive number would fail.
      int expected = i < j ? -1 : (i == j ? 0 : 1);
      EXPECT_EQ(order, expected) << ascending[i] << " vs " << ascending[j];
    }
  }
  // Build metadata does not rank.
  EXPECT_EQ(compare_precedence(*parse_semantic_version("1.0.0+b"), *parse_semantic_version("1.0.0+a")), 0);
}

// Scheme and host decide, the host without regard to case. The port is free: the manifest comes
// from 8443, yet a package on 9000 is accepted.
TEST(PackageUrl, OnlyHttpsOnTheManifestsHost) {
  const std::string manifest = "https://downloads.corvanta.example:8443/update/beta/linux/x86_64/0.1.0";
  for (const char* allowed : {"https://downloads.corvanta.example:8443/packages/p.tar.gz",
                              "https://DOWNLOADS.corvanta.example/p.tar.gz?x=1",
                              "https://downloads.corvanta.example:9000/other/p"}) {
    EXPECT_TRUE(check_package_url(allowed, manifest).ok()) << allowed;
  }
  for (const char* refused : {"http://127.0.0.1:8080/internal/admin",
                              "http://downloads.corvanta.example:8443/packages/p.tar.gz",
                              "https://corvanta.example/p", "https://evil.test/p",
                              "https://downloads.corvanta.example.evil.test/p",
                              "https://downloads.corvanta.example@127.0.0.1/p",
                              "https://downloads.corvanta.example\\@127.0.0.1/p",
                              "file:///etc/passwd", "/packages/p.tar.gz", "p.tar.gz", ""}) {
    auto checked = check_package_url(refused, manifest);
    ASSERT_FALSE(checked.ok()) << refused;
    // The message names the manifest's host without its port and repeats the refused address as it
    // was given.
    EXPECT_EQ(checked.error(), "the release manifest's package address is not https on "
                               "downloads.corvanta.example: " + std::string(refused));
  }
  const std::string long_url = "http://x/" + std::string(300, 'a');
  EXPECT_EQ(check_package_url(long_url, manifest).error(),
            "the release manifest's package address is not https on downloads.corvanta.example: " +
                long_url.substr(0, 200) + "…");
}

TEST(ReleaseDate, WritesTheDateTimeTextForm) {
  // The hour loses its leading zero, the fraction loses trailing zeros but keeps at least one
  // digit, and the offset gains seconds: "13:05:09.120Z" becomes "13:05:09.12 +00:00:00". The
  // local time is not converted to UTC, a lower-case "t" is accepted, and "-00:00" is written with
  // a plus.
  const std::pair<const char*, const char*> cases[] = {
      {"2025-01-31T00:00:00Z", "2025-01-31 0:00:00.0 +00:00:00"},
      {"2024-02-29T13:05:09.120Z", "2024-02-29 13:05:09.12 +00:00:00"},
      {"2025-06-01t07:30:00.000000001+02:30", "2025-06-01 7:30:00.000000001 +02:30:00"},
      {"2025-06-01T07:30:00-05:00", "2025-06-01 7:30:00.0 -05:00:00"},
      {"2025-06-01T07:30:00-00:00", "2025-06-01 7:30:00.0 +00:00:00"},
      {"2016-12-31T23:59:60Z", "2016-12-31 23:59:60.0 +00:00:00"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(release_date_text(input).value_or("(none)"), expected) << input;
  }
  // 2025 has no 29 February, an offset is required and needs its colon, and a dot needs digits
  // after it. Second 60 is accepted above at 23:59 UTC but refused here at noon.
  for (const char* bad : {"2025-02-29T00:00:00Z", "2025-01-31", "2025-01-31T24:00:00Z",
                          "2025-01-31T00:00:00", "2025-01-31T00:00:00.Z", "2025-13-01T00:00:00Z",
                          "2025-01-31T00:00:00+0200", "2025-01-31T00:00:00Zjunk",
                          "2016-12-31T12:00:60Z"}) {
    EXPECT_FALSE(release_date_text(bad)) << bad;
  }
}

TEST(ReleaseManifest, ReadsBothShapesAndPicksThePlatform) {
  // The other platform comes first and has its own address and signature, so taking the first
  // entry would fail the checks below.
  auto nested = parse_release_manifest(R"({"version":"0.2.0","notes":"Fixes","pub_date":"2025-01-31T00:00:00Z",
      "platforms":{"darwin-x86_64":{"url":"https://x/mac","signature":"m"},
                   "linux-x86_64":{"url":"https://x/linux","signature":"s"}}})",
                                       "linux-x86_64");
  ASSERT_TRUE(nested.ok()) << nested.error();
  EXPECT_EQ(nested->version, "0.2.0");
  EXPECT_EQ(nested->notes, "Fixes");
  EXPECT_EQ(nested->url, "https://x/linux");
  EXPECT_EQ(nested->signature, "s");

  // Without a platforms map the top-level url and signature are used. "name" is accepted in place
  // of "version", and a null "notes" reads the same as an absent one.
  auto flat = parse_release_manifest(R"({"name":"0.3.0","url":"https://x/p","signature":"t","notes":null})",
                                     "linux-x86_64");
  ASSERT_TRUE(flat.ok()) << flat.error();
  EXPECT_EQ(flat->version, "0.3.0");
  EXPECT_FALSE(flat->notes);
  EXPECT_FALSE(flat->pub_date);
  EXPECT_EQ(flat->url, "https://x/p");
}

TEST(ReleaseManifest, RefusesBadManifestsWithTheirMessages) {
  // The prefixes separate two stages. A repeated field counts as invalid JSON, while a wrong type
  // or missing field makes the manifest invalid. When neither "version" nor "name" is present, the
  // error mentions `name`.
  const std::pair<const char*, const char*> cases[] = {
      {"<html>", "the release manifest is not valid JSON: "},
      {R"({"version":"1.0.0","version":"2.0.0","url":"u","signature":"s"})",
       "the release manifest is not valid JSON: duplicate field `version`"},
      {"[]", "the release manifest is invalid: invalid type: sequence, expected a release manifest"},
      {R"({"url":"u","signature":"s"})", "the release manifest is invalid: missing field `name`"},
      {R"({"version":"1.0.0","platforms":{"darwin-x86_64":{"url":"u","signature":"s"}}})",
       "the release manifest has no package for linux-x86_64"},
      {R"({"version":"1.0.0"})", "the release manifest has no package for linux-x86_64"},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"u"}}})",
       "the release manifest is invalid: missing field `signature`"},
      {R"({"version":"v1.0","url":"u","signature":"s"})",
       "the release manifest's version is not a semantic version: v1.0"},
      {R"({"version":"1.0.0","url":"u","signature":"s","pub_date":"yesterday"})",
       "the release manifest's pub_date is not an RFC 3339 date-time: yesterday"},
  };
  for (const auto& [body, expected] : cases) {
    auto manifest = parse_release_manifest(body, "linux-x86_64");
    ASSERT_FALSE(manifest.ok()) << body;
    // Only the start is compared, because the text after "not valid JSON: " for "<html>" is left
    // open by the table.
    EXPECT_EQ(manifest.error().substr(0, std::string(expected).size()), expected) << body;
  }
}

}  // namespace
}  // namespace corvanta
