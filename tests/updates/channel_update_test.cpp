// Checking and installing channel updates against the local HTTPS release
// server, with packages signed by the real minisign tool.
#include <filesystem>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "release_fixture.h"
#include "release_server.h"
#include "test_backend_server.h"
#include "updates/channel_update.h"

namespace corvanta::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Release = ReleaseServer::Release;

// Checks for and installs updates from a local release server into a temporary installation that
// starts at version 0.1.0. A test publishes a release on a named channel, calls
// check_channel_update or the install helper, and then examines the result, the progress reports
// and the files on disk. The server is shared by the whole suite, so every test publishes what it
// needs, while the installation, the configuration and the reports are new for each test. The
// failure tests take a snapshot of the installation tree first and require an equal one
// afterwards.
class ChannelUpdate : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. GoogleTest requires a static function here,
  // which is why the server sits behind a static pointer that TearDownTestSuite deletes.
  static void SetUpTestSuite() { server_ = new ReleaseServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    config_.public_key = dev_public_key();
    // Needed because the configured key is the development key: with the flag off, both the check
    // and the install end with kDevelopmentKeyRefused.
    config_.development_trust = true;
    config_.production_domain = "corvanta.example";
    // Has to match the version given to make_installation. The updater compares offers with this
    // string, while the files on disk come from the installation. It stays at 0.1.0 after an
    // install, just as a running process keeps its version.
    config_.current_version = "0.1.0";
    config_.executable = make_installation(install_.path(), "0.1.0");
    config_.http.user_agent = "test";
    config_.http.test = server_->trust();
  }

  // Refuses downgrades unless told otherwise, as an update without the user's confirmation would.
  // The reports are cleared first, so reports_ describes the latest call alone, and it stays empty
  // when the call ends before the download.
  Result<std::optional<std::string>> install(const std::string& channel,
                                             Downgrade downgrade = Downgrade::refused) {
    reports_.clear();
    return install_channel_update(config_, server_->base_url(), channel, downgrade,
                                  [&](const UpdateProgress& p) { reports_.push_back(p); });
  }

  // Gives the link's target as stored, such as "versions/0.2.0", without resolving it, so the
  // tests also pin that the link is relative. read_symlink throws if "current" is missing or is no
  // link, which fails the test.
  std::string current() const { return fs::read_symlink(install_.file("current")).string(); }

  static ReleaseServer* server_;
  TempDir install_;
  UpdateClientConfig config_;
  std::vector<UpdateProgress> reports_;
};

ReleaseServer* ChannelUpdate::server_ = nullptr;

// A channel offers whatever differs from the running version, not only what is newer: 0.0.9 is
// offered to 0.1.0. Whether an older offer may be installed is decided later, by
// install_channel_update.
TEST_F(ChannelUpdate, OffersAnyOtherVersionAndNotTheRunningOne) {
  server_->publish("beta", Release("0.2.0"));
  server_->publish("stable", Release("0.0.9"));
  server_->publish("same", Release("0.1.0"));

  auto beta = check_channel_update(config_, server_->base_url(), "beta");
  ASSERT_TRUE(beta.ok()) << beta.error();
  ASSERT_TRUE(*beta);
  EXPECT_EQ(json_compact(update_info_json(**beta)),
            R"({"version":"0.2.0","currentVersion":"0.1.0","body":"Release 0.2.0",)"
            R"("date":"2025-01-31 0:00:00.0 +00:00:00"})");

  // The added slash checks that a base address works with or without one at its end.
  auto lower = check_channel_update(config_, server_->base_url() + "/", "stable");
  ASSERT_TRUE(lower.ok()) << lower.error();
  ASSERT_TRUE(*lower);
  EXPECT_EQ((*lower)->version, "0.0.9");

  auto same = check_channel_update(config_, server_->base_url(), "same");
  ASSERT_TRUE(same.ok()) << same.error();
  // No update is a success that holds no value, so callers have to test both the result and the
  // optional inside it.
  EXPECT_FALSE(*same);

  auto unknown = check_channel_update(config_, server_->base_url(), "nobody-publishes-this");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "the release server answered with status: 404 Not Found");

  // Host rules apply before anything is requested.
  EXPECT_EQ(check_channel_update(config_, "http://downloads.corvanta.example", "beta").error(),
            "download base not allowed: http://downloads.corvanta.example");
}

TEST_F(ChannelUpdate, InstallsBesideTheRunningVersionAndSwitchesOver) {
  // Both rounds use the same installation: 0.2.0 goes in first, then 0.3.0 on top of it, while the
  // configuration still names 0.1.0 as the running version.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    const std::string version = legacy ? "0.3.0" : "0.2.0";
    Release release(version);
    // The 300000 incompressible bytes keep the package large after compression, so that the
    // download arrives in several chunks and the progress checks have something to compare.
    release.with_files({{"corvanta", "#!/bin/sh\necho " + version + "\n"},
                        {"corvanta-window.so", "window " + version + incompressible(300000)},
                        {"share/applications/corvanta.desktop", "[Desktop Entry]\n"}});
    if (legacy) release.with_legacy_signature();
    auto package = server_->publish("beta", release);
    auto installed = install("beta");
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(installed->value_or("(null)"), version);
    EXPECT_EQ(current(), "versions/" + version);
    const std::string dir = install_.file("versions/" + version);
    EXPECT_EQ(read_file(dir + "/corvanta"), "#!/bin/sh\necho " + version + "\n");
    EXPECT_EQ(fs::status(dir + "/corvanta").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
    EXPECT_EQ(read_file(dir + "/share/applications/corvanta.desktop"), "[Desktop Entry]\n");
    // The running version stays until the new one has started.
    EXPECT_EQ(read_file(install_.file("versions/0.1.0/corvanta")), "#!/bin/sh\necho 0.1.0\n");

    // Progress: every chunk with the length, then one "installing" report.
    const auto size = static_cast<std::uint64_t>(fs::file_size(package));
    // Two "downloading" reports and the final "installing" one are the least with which the growth
    // check below compares anything.
    ASSERT_GE(reports_.size(), 3u);
    // The bound i + 1 leaves out the last report, which belongs to the installing phase and has no
    // total.
    for (std::size_t i = 0; i + 1 < reports_.size(); ++i) {
      EXPECT_EQ(reports_[i].phase, "downloading");
      EXPECT_EQ(reports_[i].total, size);
      if (i > 0) {
        // Strictly greater, so a report without new bytes would fail.
        EXPECT_GT(reports_[i].downloaded, reports_[i - 1].downloaded);
      }
    }
    // The last but one report is the end of the download, and it must have reached the full
    // package size.
    EXPECT_EQ(reports_[reports_.size() - 2].downloaded, size);
    EXPECT_EQ(json_compact(update_progress_json(reports_.back())),
              R"({"downloaded":)" + std::to_string(size) + R"(,"total":null,"phase":"installing"})");
  }
  // A second update keeps the running and the previous version only.
  EXPECT_TRUE(fs::exists(install_.file("versions/0.1.0")));
  EXPECT_TRUE(fs::exists(install_.file("versions/0.2.0")));
  EXPECT_TRUE(fs::exists(install_.file("versions/0.3.0")));
  // After the loop 0.1.0 is running, 0.3.0 is current and 0.2.0 was current before it, so all
  // three are still there. Installing 0.4.0 makes 0.3.0 the previous version, and 0.2.0 is the one
  // that goes.
  server_->publish("beta", Release("0.4.0"));
  ASSERT_TRUE(install("beta").ok());
  EXPECT_TRUE(fs::exists(install_.file("versions/0.1.0")));
  EXPECT_FALSE(fs::exists(install_.file("versions/0.2.0")));
  EXPECT_TRUE(fs::exists(install_.file("versions/0.3.0")));
  EXPECT_EQ(current(), "versions/0.4.0");
}

TEST_F(ChannelUpdate, ReportsNoTotalWithoutContentLength) {
  server_->publish("chunked", Release("0.2.0")
                                  .with_files({{"corvanta", incompressible(300000)}})
                                  .with_query("?chunked=1"));
  auto installed = install("chunked");
  ASSERT_TRUE(installed.ok()) << installed.error();
  // At least one "downloading" report and the final "installing" one; without a Content-Length
  // neither phase has a total.
  ASSERT_GE(reports_.size(), 2u);
  for (const auto& report : reports_) EXPECT_FALSE(report.total);
  EXPECT_EQ(reports_.back().phase, "installing");
}

TEST_F(ChannelUpdate, NothingOfferedMeansNothingDownloadedOrReported) {
  server_->publish("same", Release("0.1.0"));
  auto installed = install("same");
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_FALSE(*installed);
  // The callback does not run at all when nothing is offered, so a caller cannot rely on an
  // "installing" report to learn that the call has ended.
  EXPECT_TRUE(reports_.empty());
}

// Each bad release gives its message and leaves the installation exactly as
// it was: the same files, the same bytes, the same "current".
TEST_F(ChannelUpdate, EveryFailureLeavesTheInstallationByteIdentical) {
  TempDir scratch;
  const std::string other_file = scratch.file("other");
  write_file(other_file, "something else");
  // A well-formed signature from the real tool, but over other content. It gets through parsing
  // and fails only when it is checked against the package.
  const std::string foreign_signature = minisign_sign(other_file);
  std::string unsupported = *base64_decode(foreign_signature);
  {
    // The decoded signature is a text of several lines, and the second one holds the signature
    // itself in base64. Its first two bytes name the algorithm, "Ed" for legacy and "ED" for
    // prehashed signatures. "EX" is neither, and the other lines stay as they were, so the
    // algorithm is the only thing to object to.
    auto line_start = unsupported.find('\n') + 1;
    auto line_end = unsupported.find('\n', line_start);
    std::string raw = *base64_decode(unsupported.substr(line_start, line_end - line_start));
    raw[0] = 'E';
    raw[1] = 'X';
    unsupported.replace(line_start, line_end - line_start, base64_encode(raw));
  }

  struct Case {
    const char* name;
    Release release;
    std::string expected_prefix;
  };
  // Two cases depend on their details. "missing package" carries a signature of another file but
  // expects the 404, because the download fails before there is anything to verify. "signed with
  // trailing text" differs from the right comment by a single space at the end, so the comment has
  // to match exactly.
  std::vector<Case> cases = {
      {"not json", Release("0.2.0").with_manifest("<html>oops</html>"),
       "the release manifest is not valid JSON: "},
      {"no platform",
       Release("0.2.0").with_manifest(
           R"({"version":"0.2.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})"),
       "the release manifest has no package for linux-x86_64"},
      {"bad version", Release("0.2.0").with_manifest(R"({"version":"2","url":"u","signature":"s"})"),
       "the release manifest's version is not a semantic version: 2"},
      {"unsupported signature", Release("0.2.0").with_signature(base64_encode(unsupported)),
       "the package signature uses an unsupported algorithm"},
      {"signature of another file", Release("0.2.0").with_signature(foreign_signature),
       "The signature verification failed"},
      // A genuine old package offered under a new version: its signed
      // comment names what it is.
      {"signed as an older version", Release("9.9.9").signed_as("corvanta 0.0.1 linux-x86_64"),
       "The signature verification failed: the package is signed as \"corvanta 0.0.1 "
       "linux-x86_64\", not as \"corvanta 9.9.9 linux-x86_64\""},
      {"signed for another platform", Release("0.2.0").signed_as("corvanta 0.2.0 darwin-x86_64"),
       "The signature verification failed: the package is signed as \"corvanta 0.2.0 "
       "darwin-x86_64\""},
      {"signed without naming it", Release("0.2.0").signed_as("test package"),
       "The signature verification failed: the package is signed as \"test package\""},
      {"signed with trailing text",
       Release("0.2.0").signed_as("corvanta 0.2.0 linux-x86_64 "),
       "The signature verification failed: the package is signed as"},
      {"download stops half-way",
       Release("0.2.0").with_files({{"corvanta", incompressible(200000)}}).with_query("?cut=5000"),
       "the package download failed: the connection closed before the whole response arrived"},
      {"missing package",
       Release("0.2.0").with_manifest(json_compact(Json{{"version", "0.2.0"},
                                                        {"url", server_->package_url("gone.tar.gz")},
                                                        {"signature", foreign_signature}})),
       "Download request failed with status: 404 Not Found"},
      {"no executable",
       Release("0.2.0").with_files({{"bin/tool.sh", "#!/bin/sh\n"}, {"README", "x"}}),
       "the package could not be installed: it holds no corvanta executable"},
  };
  // Taken once for all cases, so anything that one failed install leaves behind shows up in the
  // comparison right after it.
  const auto before = snapshot_tree(install_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->publish("broken", c.release);
    auto installed = install("broken");
    ASSERT_FALSE(installed.ok());
    // Only the beginning is compared, because some messages go on with details such as the JSON
    // parser's own text. substr shortens a count that is too large, so a message shorter than the
    // prefix compares unequal and does not throw.
    EXPECT_EQ(installed.error().substr(0, c.expected_prefix.size()), c.expected_prefix)
        << installed.error();
    EXPECT_EQ(snapshot_tree(install_.path()), before);
  }
}

TEST_F(ChannelUpdate, AnInstallationThatFailsMidwayKeepsTheOldVersion) {
  // Signed packages that unpack part-way before an entry is refused.
  TempDir scratch;
  const std::string tree = scratch.file("tree");
  fs::create_directories(tree + "/share");
  write_file(tree + "/corvanta", "#!/bin/sh\n");
  fs::permissions(tree + "/corvanta", fs::perms(0755));
  fs::create_symlink("/etc/passwd", tree + "/share/link");
  const std::string with_link = scratch.file("link.tar");
  // The names are listed so that the executable comes before the link: one good entry has been
  // read by the time the bad one is refused. tar stores the link itself and not the file it points
  // to.
  ASSERT_EQ(run_process({program("tar"), "-cf", with_link, "-C", tree, "corvanta", "share/link"}).exit_code, 0);
  const std::string escaping = scratch.file("escape.tar");
  // Written with Python because GNU tar strips a leading "../" from member names, while tarfile
  // keeps the arcname as given. Here too the good entry comes first.
  ASSERT_EQ(run_process({program("python3"), "-c",
                         "import tarfile,sys\n"
                         "t=tarfile.open(sys.argv[1],'w')\n"
                         "t.add(sys.argv[2],arcname='corvanta')\n"
                         "t.add(sys.argv[2],arcname='../outside')\n",
                         escaping, tree + "/corvanta"}).exit_code, 0);

  const auto before = snapshot_tree(install_.path());
  const std::pair<std::string, std::string> cases[] = {
      {with_link, "the package could not be installed: it holds an entry that is not a file or "
                  "directory: share/link"},
      {escaping, "the package could not be installed: it holds an entry outside its directory: "
                 "../outside"},
  };
  for (const auto& [package, expected] : cases) {
    const std::string name = fs::path(package).filename().string();
    fs::copy_file(package, server_->package_root() + "/" + name,
                  fs::copy_options::overwrite_existing);
    // The signature covers this very archive and its comment names the expected version, so the
    // refusal has to come from unpacking and not from verification.
    Json manifest = {{"version", "0.2.0"},
                     {"url", server_->package_url(name)},
                     {"signature", minisign_sign(package, false, "", package_comment("0.2.0"))}};
    server_->publish("midway", Release("0.2.0").with_manifest(json_compact(manifest)));
    auto installed = install("midway");
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), expected);
    EXPECT_EQ(snapshot_tree(install_.path()), before);
    // A "../" entry would end up in one of these two places, depending on whether the unpacking
    // directory lies directly in the installation or in versions/.
    EXPECT_FALSE(fs::exists(install_.path() + "/outside"));
    EXPECT_FALSE(fs::exists(install_.path() + "/versions/outside"));
  }
}

TEST_F(ChannelUpdate, RefusesToInstallIntoACopyOutsideAnInstallation) {
  server_->publish("beta", Release("0.2.0"));
  TempDir elsewhere;
  // A bare directory without "versions" or "current". The executable need not exist, since its
  // path alone is enough for the refusal.
  config_.executable = elsewhere.file("corvanta");
  auto installed = install("beta");
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(),
            "updates install only into an installed copy; this one runs from " + elsewhere.path());
  // The refusal comes before the download, so nothing is fetched that could not be installed.
  EXPECT_TRUE(reports_.empty());
}

// A server that publishes an older build (honestly labelled) offers it, but
// only the user's confirmed move installs it.
TEST_F(ChannelUpdate, AnOlderVersionInstallsOnlyWhenTheUserConfirmedIt) {
  const auto before = snapshot_tree(install_.path());
  // By semantic versioning a pre-release comes before its release, so 0.1.0-rc.2 is older than
  // 0.1.0 although its numbers are the same.
  for (const char* older : {"0.0.9", "0.1.0-rc.2"}) {
    SCOPED_TRACE(older);
    server_->publish("stable", Release(older));
    // The check reports the older version without complaint, so that the user can be asked; only
    // the install refuses it.
    auto offer = check_channel_update(config_, server_->base_url(), "stable");
    ASSERT_TRUE(offer.ok()) << offer.error();
    ASSERT_TRUE(*offer);
    EXPECT_EQ((*offer)->version, older);

    auto automatic = install("stable");
    ASSERT_FALSE(automatic.ok());
    EXPECT_EQ(automatic.error(), std::string(older) +
                                     " is older than the running version 0.1.0; an older version "
                                     "installs only when the user confirms the move to it");
    EXPECT_TRUE(reports_.empty());  // nothing was downloaded
    EXPECT_EQ(snapshot_tree(install_.path()), before);
  }
  // The channel still holds the last release of the loop, so 0.1.0-rc.2 is the version that gets
  // installed.
  auto confirmed = install("stable", Downgrade::confirmed);
  ASSERT_TRUE(confirmed.ok()) << confirmed.error();
  EXPECT_EQ(confirmed->value_or("(null)"), "0.1.0-rc.2");
  EXPECT_EQ(current(), "versions/0.1.0-rc.2");

  // Build metadata alone is no downgrade.
  server_->publish("rebuilt", Release("0.1.0+rebuild.2"));
  // Semantic versioning ignores build metadata when it orders versions, so 0.1.0+rebuild.2 is not
  // older than 0.1.0. The text differs, though, so it is offered, and it installs without a
  // confirmation.
  auto rebuilt = install("rebuilt");
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error();
  EXPECT_EQ(current(), "versions/0.1.0+rebuild.2");
}

// The development key's secret half is public: a build that is not
// configured for development trust installs nothing it signed, while its
// own release key works as before.
TEST_F(ChannelUpdate, ABuildWithoutDevelopmentTrustRefusesTheDevelopmentKey) {
  TempDir keys;
  // -W creates the key pair without a password; otherwise minisign would prompt for one.
  ASSERT_EQ(run_process({program("minisign"), "-G", "-W", "-p", keys.file("release.pub"), "-s",
                         keys.file("release.key")}).exit_code, 0);
  const auto before = snapshot_tree(install_.path());
  server_->publish("beta", Release("0.2.0"));
  // The key stays the same and only the flag changes. Even the check fails, so such a build does
  // not get as far as an offer.
  config_.development_trust = false;
  auto check = check_channel_update(config_, server_->base_url(), "beta");
  ASSERT_FALSE(check.ok());
  EXPECT_EQ(check.error(), kDevelopmentKeyRefused);
  auto installed = install("beta");
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(), kDevelopmentKeyRefused);
  EXPECT_TRUE(reports_.empty());
  EXPECT_EQ(snapshot_tree(install_.path()), before);

  // The configured key is the base64 of the whole public key file. The package on the channel is
  // still signed with the development key, so the error is now about a different key and no longer
  // about the refused one.
  config_.public_key = base64_encode(read_file(keys.file("release.pub")));
  installed = install("beta");
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(), "the package was signed with another key than this build trusts");
  EXPECT_EQ(snapshot_tree(install_.path()), before);

  // The same version, now signed with the release key. development_trust is still off, so a
  // release key does not depend on it.
  server_->publish("beta", Release("0.2.0").signed_with(keys.file("release.key")));
  installed = install("beta");
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(current(), "versions/0.2.0");
}

// A manifest cannot make the app request an address of its choosing.
TEST_F(ChannelUpdate, NeverRequestsAPackageOffTheDownloadHost) {
  // A real listener on the loopback address, so that a request to one of the addresses below would
  // be recorded and not just fail unseen.
  TestBackendServer internal([](const RecordedRequest&) { return json_reply(200, "{}"); });
  const std::string port = std::to_string(internal.port());
  const std::string host = ReleaseServer::kHost;
  const std::string urls[] = {
      "http://127.0.0.1:" + port + "/internal/admin",
      "https://127.0.0.1:" + port + "/internal/admin",
      "http://" + host + ":" + port + "/packages/p.tar.gz",
      "https://" + host + "@127.0.0.1:" + port + "/packages/p.tar.gz",
  };
  const auto before = snapshot_tree(install_.path());
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    // The signature plays no part here, because the address is refused before a package is
    // requested.
    Json manifest = {{"version", "0.2.0"}, {"url", url}, {"signature", "c2ln"}};
    server_->publish("redirected", Release("0.2.0").with_manifest(json_compact(manifest)));
    const std::string expected =
        "the release manifest's package address is not https on " + host + ": " + url;
    // The check applies the same rule as the install, so such a release is not even offered.
    EXPECT_EQ(check_channel_update(config_, server_->base_url(), "redirected").error(), expected);
    auto installed = install("redirected");
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), expected);
  }
  EXPECT_TRUE(internal.requests().empty());
  // An https attempt could break off in the handshake and never become a request, so the
  // handshakes are counted as well.
  EXPECT_EQ(internal.failed_handshakes(), 0);
  EXPECT_EQ(snapshot_tree(install_.path()), before);
}

// A server that drips the package, or stops sending, cannot hold an
// update: the download ends within its limits, and nothing is installed.
TEST_F(ChannelUpdate, EndsADownloadThatDripsStallsOrOutlastsItsDeadline) {
  struct Case {
    const char* name;
    DownloadLimits limits;
    std::string query;
    std::string expected;
    std::chrono::milliseconds earliest;  // when the limit is reached
    std::chrono::milliseconds answer = 10s;  // the HTTP client's time-out for the head
  };
  // In each case one limit is reached long before the others, so the message shows which one ended
  // the download. The second, for instance, has a deadline of 1500 ms against a stall limit of 5
  // s, and a minimum rate of 0, below which no transfer can fall. The last case gets no response
  // head at all, so the HTTP client's time-out of 1 s ends it and not a download limit.
  const Case cases[] = {
      {"drips below the minimum rate",
       {.deadline = 30s, .stall = 5s, .minimum_rate = 1000, .rate_window = 1s}, "?drip=200",
       "the package download failed: it arrived slower than 1000 bytes/s for 1 second", 1000ms},
      {"drips past the deadline",
       {.deadline = 1500ms, .stall = 5s, .minimum_rate = 0, .rate_window = 1s}, "?drip=100",
       "the package download failed: it did not finish within 1500 ms", 1500ms},
      {"stops sending", {.deadline = 30s, .stall = 1s, .minimum_rate = 0, .rate_window = 1s},
       "?drip=60000", "the package download failed: no bytes arrived for 1 second", 1000ms},
      {"never answers", {.deadline = 30s, .stall = 5s, .minimum_rate = 0, .rate_window = 1s},
       "?hold=1", "the package download failed: the release server did not answer within 1 second",
       1000ms, 1s},
  };
  const auto before = snapshot_tree(install_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config_.download = c.limits;
    config_.http.timeout = c.answer;
    server_->publish("slow", Release("0.2.0").with_query(c.query));
    // A steady clock, so that a change of the system time cannot distort the measurement. It also
    // covers fetching the manifest, so the time taken may exceed the limit but not fall short of
    // it.
    const auto started = std::chrono::steady_clock::now();
    auto installed = install("slow");
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), c.expected);
    EXPECT_GE(took, c.earliest);
    // The margin also stays below the 5 s stall limit of the cases that set it: 1000 ms + 3 s = 4
    // s and 1500 ms + 3 s = 4.5 s. A download ended by that limit instead would fail here too.
    EXPECT_LT(took, c.earliest + 3s);  // a drip's interval, the manifest, a loaded machine
    EXPECT_EQ(snapshot_tree(install_.path()), before);
  }
}

}  // namespace
}  // namespace corvanta::testing
