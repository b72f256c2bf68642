// Installation ID, settings file and descriptor.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "device_link/device_descriptor.h"
#include "device_link/link_settings.h"
#include "test_support.h"

namespace corvanta::device_link {
namespace {

using testing::TempDir;

// The first call creates the ID and the second must return the same text from the file. Only the
// ID file may appear: no staging file stays behind and no settings file is created on the side.
TEST(InstallationId, CreatedOnceThenReadBackAndCheckedAsText) {
  TempDir dir;
  auto first = load_installation_id(dir.path());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->size(), 36u);
  EXPECT_EQ(testing::read_file(dir.file("installation-id")), *first);  // no line break
  EXPECT_FALSE(testing::file_exists(dir.file("installation-id.tmp")));
  EXPECT_FALSE(testing::file_exists(dir.file("device-link.json")));
  struct stat info {};
  ASSERT_EQ(stat(dir.file("installation-id").c_str(), &info), 0);
  // The mask keeps the permission bits and drops the file type; 0600 means the owner alone can
  // read or write the ID.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto second = load_installation_id(dir.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);

  // A stored ID that is blank or 201 characters long gives an error. It is not silently replaced,
  // which would turn this installation into a new one.
  testing::write_file(dir.file("installation-id"), "  \n ");
  EXPECT_EQ(load_installation_id(dir.path()).error(), "device installation ID is required");
  testing::write_file(dir.file("installation-id"), std::string(201, 'a'));
  EXPECT_EQ(load_installation_id(dir.path()).error(), "device installation ID is invalid");
}

TEST(InstallationId, UnwritableDirectoryIsReported) {
  // The parent directory does not exist, so saving fails whatever rights the test runs with.
  auto missing = load_installation_id("/nonexistent/corvanta-test");
  ASSERT_FALSE(missing);
  // rfind(text, 0) == 0 is a prefix check; the system's own reason follows the prefix and is not
  // compared.
  EXPECT_EQ(missing.error().rfind("could not save the device installation ID: ", 0), 0u)
      << missing.error();
}

TEST(LinkSettings, SavedPrettyInOrderThroughTheTmpSiblingAndReadBack) {
  TempDir dir;
  DeviceLinkSettings settings;
  settings.remote_control = true;
  // The fields are the device ID, the name and the revoked mark; one entry is revoked so that both
  // values make the round trip.
  settings.registrations[registration_key("http://127.0.0.1:1/", "u1")] = {"d1", "Desk (Corvanta)", false};
  settings.registrations[registration_key("http://127.0.0.1:1/", "u2")] = {"d2", "Desk", true};
  ASSERT_TRUE(save_device_link_settings(dir.path(), settings));
  const std::string text = testing::read_file(dir.file("device-link.json"));
  // Only the start is compared, which fixes the indentation and key order. questionPolicy was
  // never set here, so its default is written out too.
  EXPECT_EQ(text.rfind("{\n  \"remoteControl\": true,\n  \"questionPolicy\": \"approval\",\n  "
                       "\"registrations\": {",
                       0),
            0u)
      << text;
  EXPECT_FALSE(testing::file_exists(dir.file("device-link.tmp")));
  EXPECT_EQ(load_device_link_settings(dir.path()), settings);
  // Two accounts on one backend: keys that differ only after the NUL.
  EXPECT_EQ(settings.registrations.size(), 2u);
  // The length 4 is needed: built from the literal alone, the string would end at the NUL and hold
  // just "o/".
  EXPECT_EQ(registration_key("o/", "u"), std::string("o/\0u", 4));
}

TEST(LinkSettings, StagingFileLeftByACrashNeverReplacesTheSettings) {
  TempDir dir;
  DeviceLinkSettings settings;
  settings.remote_control = true;
  ASSERT_TRUE(save_device_link_settings(dir.path(), settings));
  testing::write_file(dir.file("device-link.tmp"), "{\"remoteCont");  // a write cut short
  // The finished file still says true; the loader neither reads the cut staging file nor fails
  // because of it.
  EXPECT_TRUE(load_device_link_settings(dir.path()).remote_control);
}

// Absent keys take defaults and unknown keys are ignored, but a wrong type, a repeated key, a
// registration without a name or a root that is not an object fails the whole text.
TEST(LinkSettings, DecodingTable) {
  struct Case {
    const char* text;
    bool ok;
    bool remote;
  };
  const Case cases[] = {
      {R"({})", true, false},
      {R"({"remoteControl":true,"extra":[1,2]})", true, true},
      {R"({"registrations":{"k":{"deviceId":"d","name":"n"}}})", true, false},
      {R"({"remoteControl":"yes"})", false, false},
      {R"({"registrations":{"k":{"deviceId":"d"}}})", false, false},
      {R"({"registrations":{"k":{"deviceId":"d","name":"n","revoked":"no"}}})", false, false},
      {R"({"remoteControl":true,"remoteControl":false})", false, false},
      {R"([])", false, false},
  };
  for (const auto& c : cases) {
    auto decoded = decode_settings(c.text);
    EXPECT_EQ(decoded.ok(), c.ok) << c.text;
    // A failed decode has no value to look at, so `remote` matters only in the rows with ok set.
    if (decoded) {
      EXPECT_EQ(decoded->remote_control, c.remote) << c.text;
    }
  }
  auto registration = decode_settings(R"({"registrations":{"k":{"deviceId":"d","name":"n"}}})");
  // The revoked mark may be absent and then reads as false, unlike the name, which is required.
  EXPECT_FALSE(registration->registrations.at("k").revoked);
}

TEST(LinkSettings, UnreadableFileGivesTheDefaultsAndIsLeftForTheNextSave) {
  TempDir dir;
  testing::write_file(dir.file("device-link.json"), R"({"remoteControl":"on"})");
  EXPECT_EQ(load_device_link_settings(dir.path()), DeviceLinkSettings{});
  // Loading must not write: the text a user may want to repair stays until something saves the
  // settings.
  EXPECT_EQ(testing::read_file(dir.file("device-link.json")), R"({"remoteControl":"on"})");
}

TEST(DeviceDescriptor, NameFromHostName) {
  struct Case {
    std::optional<std::string> host;
    const char* name;
  };
  // Spaces and the local suffixes are removed, even two in a row as in "mac.localdomain.local". If
  // nothing is left, as with ".local", or the host name is not valid UTF-8 or is absent, the
  // application name stands alone.
  const Case cases[] = {
      {"Studio.local", "Studio (Corvanta)"},
      {"  build-box  ", "build-box (Corvanta)"},
      {"mac.localdomain.local", "mac (Corvanta)"},
      {".local", "Corvanta"},
      {std::string("bad\xff"), "Corvanta"},
      {std::nullopt, "Corvanta"},
  };
  for (const auto& c : cases) EXPECT_EQ(device_name(c.host, "Corvanta"), c.name);
}

TEST(DeviceDescriptor, BuiltForThisLinuxBuild) {
  auto beta = build_descriptor("com.corvanta.desktop.beta", "0.1.0-build.103");
  EXPECT_EQ(beta.platform, "linux");
  EXPECT_EQ(beta.app_line, "beta");
  EXPECT_EQ(beta.app_version, "0.1.0-build.103");
  // The builder leaves the release channel unset, yet the JSON below still carries the key.
  EXPECT_FALSE(beta.channel);
#if defined(__x86_64__)
  EXPECT_EQ(beta.arch, "x86_64");
#endif
  // The line follows the application ID: without the ".beta" ending it is "stable".
  EXPECT_EQ(build_descriptor("com.corvanta.desktop", "1").app_line, "stable");
  Json device = device_json(beta);
  std::vector<std::string> keys;
  for (auto& [key, value] : device.items()) keys.push_back(key);
  // The order counts as well: Json keeps insertion order, where sorted keys would begin with
  // "appLine".
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "platform", "arch", "appLine", "appVersion",
                                             "channel"}));
}

}  // namespace
}  // namespace corvanta::device_link
