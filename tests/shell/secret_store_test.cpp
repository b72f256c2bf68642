// The access token in a real Secret Service: gnome-keyring-daemon on a
// private D-Bus session bus, reached through the secrets module.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "shell/secret_store.h"
#include "test_support.h"

namespace corvanta::testing {
namespace {

// The program's path on PATH; empty when it is not installed.
std::string program_path(const char* program) {
  auto found = run_process({"/bin/sh", "-c", std::string("command -v ") + program});
  std::string path = found.out.substr(0, found.out.find('\n'));
  return found.exit_code == 0 ? path : std::string();
}

TEST(SecretStore, KeepsTheTokenInTheSecretServiceAcrossStores) {
  const std::string dbus_daemon = program_path("dbus-daemon");
  const std::string keyring_daemon_path = program_path("gnome-keyring-daemon");
  if (dbus_daemon.empty() || keyring_daemon_path.empty()) {
    GTEST_SKIP() << "dbus-daemon and gnome-keyring-daemon are installed by scripts/setup";
  }
  TempDir dir;
  const std::string bus = "unix:path=" + dir.file("bus");
  BackgroundProcess daemon({dbus_daemon, "--session", "--nofork", "--address=" + bus});
  ASSERT_TRUE(wait_until([&] { return access(dir.file("bus").c_str(), F_OK) == 0; }));

  ProcessOptions keyring;
  keyring.env["DBUS_SESSION_BUS_ADDRESS"] = bus;
  keyring.env["HOME"] = dir.path();
  keyring.env["XDG_RUNTIME_DIR"] = dir.path();
  keyring.env["XDG_DATA_HOME"] = dir.file("data");
  keyring.stdin_data = "keyring password";
  // Creates and unlocks the login keyring and serves it on the private bus.
  BackgroundProcess keyring_daemon(
      {keyring_daemon_path, "--foreground", "--unlock", "--components=secrets"}, keyring);
  ASSERT_TRUE(wait_until([&] { return access(dir.file("keyring/control").c_str(), F_OK) == 0; }))
      << keyring_daemon.err();

  setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  {
    shell::SecretStore first(CORVANTA_SECRETS_MODULE_PATH);
    EXPECT_TRUE(first.persistent());
    EXPECT_TRUE(first.set("corvanta.session.local", "token-1"));
    EXPECT_TRUE(first.set("corvanta.session.local", "token-2"));
  }
  // A new store (as after a restart) reads it back from the service.
  shell::SecretStore second(CORVANTA_SECRETS_MODULE_PATH);
  EXPECT_EQ(second.get("corvanta.session.local"), "token-2");
  EXPECT_EQ(second.get("corvanta.session.test"), std::nullopt);
  second.remove("corvanta.session.local");
  shell::SecretStore third(CORVANTA_SECRETS_MODULE_PATH);
  EXPECT_EQ(third.get("corvanta.session.local"), std::nullopt);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace corvanta::testing
