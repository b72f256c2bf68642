// The real executable, installed in the update layout, takes an update from
// the release server and restarts into it through the "app_restart"
// transition, as the UI does it.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "ipc_client.h"
#include "loopback_http.h"
#include "release_fixture.h"
#include "release_server.h"
#include "updates/channel_update.h"

namespace corvanta::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct UiSession {
  std::uint16_t port = 0;
  std::string cookie;
  std::string key;
};

// Waits for the app to write its UI address and spends it for the cookie and
// the page key, as the browser would.
std::optional<UiSession> open_ui(const std::string& address_file) {
  std::string address;
  if (!wait_until([&] {
        address = read_file(address_file);
        return !address.empty() && address.back() == '\n';
      }, 20s)) {
    return std::nullopt;
  }
  const std::string prefix = "http://127.0.0.1:";
  auto slash = address.find('/', prefix.size());
  UiSession session;
  session.port = static_cast<std::uint16_t>(std::stoi(address.substr(prefix.size(), slash - prefix.size())));
  e2e::HttpRequest token;
  token.target = address.substr(slash, address.size() - slash - 1);
  auto reply = e2e::http_request(session.port, token);
  auto cookie = reply.headers["set-cookie"];
  if (cookie.empty()) return std::nullopt;
  session.cookie = cookie.substr(0, cookie.find(';'));
  const std::string location = reply.headers["location"];
  const auto key = location.find("#ui-key=");
  if (key == std::string::npos) return std::nullopt;
  session.key = location.substr(key + 8);
  return session;
}

std::string exe_of(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

TEST(UpdateRestart, TheRestartAfterAnInstallRunsTheNewVersion) {
  ReleaseServer server;
  TempDir home;
  const std::string root = home.file("install");
  // The built program without its debug information, as packages carry it.
  const std::string program_file = home.file("corvanta");
  ASSERT_EQ(run_process({program("objcopy"), "--strip-debug", corvanta_executable(), program_file})
                .exit_code, 0);
  // Version A: that program in its own version directory.
  const std::string a_dir = root + "/versions/0.1.0";
  fs::create_directories(a_dir);
  fs::copy_file(program_file, a_dir + "/corvanta");
  fs::create_directory_symlink("versions/0.1.0", root + "/current");
  // Version B: the same program, published as 0.2.0 with a marker file.
  server.publish("beta", ReleaseServer::Release("0.2.0").with_files(
                             {{"corvanta", read_file(program_file)}, {"marker", "B"}}));

  ProcessOptions options;
  options.env["HOME"] = home.path();
  options.env["XDG_DATA_HOME"] = home.file("data");
  options.env["DISPLAY"] = std::nullopt;
  options.env["WAYLAND_DISPLAY"] = std::nullopt;
  options.env["CORVANTA_ENABLE_DESKTOP_TERMINALS"] = "1";
  BackgroundProcess app({root + "/current/corvanta"}, options);
  const std::string address_file = home.file("data/com.corvanta.desktop.beta/ui-address");
  auto ui = open_ui(address_file);
  ASSERT_TRUE(ui) << app.err();
  EXPECT_EQ(exe_of(app.pid()), a_dir + "/corvanta");

  // What install_channel_update does inside the app, for the app's own executable.
  UpdateClientConfig config;
  config.public_key = dev_public_key();
  config.development_trust = true;
  config.production_domain = "corvanta.example";
  config.current_version = "0.1.0";
  config.executable = exe_of(app.pid());
  config.http.user_agent = "test";
  config.http.test = server.trust();
  auto installed = install_channel_update(config, server.base_url(), "beta", Downgrade::refused,
                                          [](auto&) {});
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(installed->value_or(""), "0.2.0");
  // Installing changes nothing for the running process.
  EXPECT_EQ(exe_of(app.pid()), a_dir + "/corvanta");

  {
    e2e::IpcClient client(ui->port, ui->cookie, ui->key);
    Json begun = client.ok("terminal_begin_transition", {{"kind", "app_restart"}});
    client.ok("terminal_commit_transition", {{"token", begun["token"]}});
    fs::remove(address_file);
    client.call("shell:relaunch", Json::object(), 5s);
  }
  // The same process now runs B from its own directory, and serves again.
  ASSERT_TRUE(wait_until([&] { return exe_of(app.pid()) == root + "/versions/0.2.0/corvanta"; }, 20s))
      << exe_of(app.pid()) << "\n" << app.err();
  auto again = open_ui(address_file);
  ASSERT_TRUE(again) << app.err();
  e2e::IpcClient client(again->port, again->cookie, again->key);
  EXPECT_EQ(client.ok("app_identity")["identifier"], "com.corvanta.desktop.beta");
  EXPECT_EQ(read_file(root + "/versions/0.2.0/marker"), "B");
  EXPECT_TRUE(fs::exists(a_dir + "/corvanta"));  // kept until the next update
  client.close();
  app.signal(SIGTERM);
  EXPECT_TRUE(app.wait(20s));
}

}  // namespace
}  // namespace corvanta::testing
