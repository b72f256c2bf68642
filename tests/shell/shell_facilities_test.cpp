// The shell's own commands: key-value store, link opener, exit requests.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "shell/url_opener.h"
#include "shell_test_client.h"

namespace corvanta::testing {
namespace {

TEST(ShellStore, KeepsValuesAcrossStartsInAnOwnerOnlyFile) {
  TempDir dir;
  {
    RunningShell running(dir.path());
    running.run();
    IpcClient client(running, ui_credentials(running));
    EXPECT_EQ(client.call(1, "shell:store_get", {{"key", "theme"}})["result"], Json());
    EXPECT_EQ(client.call(2, "shell:store_set", {{"key", "theme"}, {"value", {{"dark", true}}}})["ok"],
              true);
    EXPECT_EQ(client.call(3, "shell:store_set", {{"key", "env"}, {"value", "local"}})["ok"], true);
    EXPECT_EQ(client.call(4, "shell:store_delete", {{"key", "env"}})["ok"], true);
    EXPECT_EQ(client.call(5, "shell:store_set", {{"key", ""}, {"value", 1}})["error"],
              "store key is required");
    EXPECT_EQ(client.call(6, "shell:store_set",
                          {{"file", "auth.json"}, {"key", "theme"}, {"value", "signed-in"}})["ok"],
              true);
    EXPECT_EQ(client.call(7, "shell:store_get", {{"file", "../x"}, {"key", "theme"}})["error"],
              "unknown store file: ../x");
  }
  for (const char* file : {"settings.json", "auth.json"}) {
    struct stat info {};
    ASSERT_EQ(stat(dir.file(file).c_str(), &info), 0) << file;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
  }

  RunningShell restarted(dir.path());
  restarted.run();
  IpcClient client(restarted, ui_credentials(restarted));
  EXPECT_EQ(client.call(1, "shell:store_get", {{"key", "theme"}})["result"], (Json{{"dark", true}}));
  EXPECT_EQ(client.call(2, "shell:store_get", {{"key", "env"}})["result"], Json());
  EXPECT_EQ(client.call(3, "shell:store_get", {{"file", "auth.json"}, {"key", "theme"}})["result"],
            "signed-in");
}

// Without a Secret Service the token lives in the app's memory: a reloaded
// page finds it, a restarted app does not, and no file ever holds it.
TEST(ShellSecrets, WithoutASecretServiceKeepTheTokenInMemoryOnly) {
  TempDir dir;
  const std::string token = "tok-0123456789";
  {
    RunningShell running(dir.path());
    running.run();
    IpcClient page(running, ui_credentials(running));
    EXPECT_EQ(page.call(1, "shell:secret_status", Json::object())["result"]["persistent"], false);
    EXPECT_EQ(page.call(2, "shell:secret_set", {{"key", "s"}, {"value", token}})["result"]["persistent"],
              false);
    IpcClient reloaded(running, ui_credentials(running));
    EXPECT_EQ(reloaded.call(1, "shell:secret_get", {{"key", "s"}})["result"], token);
    EXPECT_EQ(reloaded.call(2, "shell:secret_delete", {{"key", "s"}})["ok"], true);
    EXPECT_EQ(reloaded.call(3, "shell:secret_get", {{"key", "s"}})["result"], Json());
    EXPECT_EQ(reloaded.call(4, "shell:secret_set", {{"key", "s"}, {"value", token}})["ok"], true);
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(read_file(entry.path().string()).find(token), std::string::npos) << entry.path();
    }
  }
  RunningShell restarted(dir.path());
  restarted.run();
  IpcClient page(restarted, ui_credentials(restarted));
  EXPECT_EQ(page.call(1, "shell:secret_get", {{"key", "s"}})["result"], Json());
}

TEST(ShellStore, SetsAMalformedFileAsideInsteadOfOverwritingIt) {
  TempDir dir;
  write_file(dir.file("settings.json"), "{\"theme\": ");
  RunningShell running(dir.path());
  running.run();
  IpcClient client(running, ui_credentials(running));
  EXPECT_EQ(client.call(1, "shell:store_set", {{"key", "theme"}, {"value", 1}})["ok"], true);
  EXPECT_EQ(read_file(dir.file("settings.json.malformed")), "{\"theme\": ");
}

// One call must not grow the settings file without bound (12,000 levels
// once wrote 288 MB of indentation): depth and size are limited, and the file
// is written compactly.
TEST(ShellStore, LimitsDepthAndSizeAndWritesCompactly) {
  TempDir dir;
  RunningShell running(dir.path());
  running.run();
  IpcClient client(running, ui_credentials(running));
  auto nested = [](std::size_t depth) {
    return Json::parse(std::string(depth, '[') + std::string(depth, ']'));
  };
  struct Case {
    const char* what;
    Json value;
    std::string error;  // empty: stored
  };
  const std::vector<Case> cases = {
      {"65 levels", nested(65), "UI setting `k` is nested deeper than 64 levels"},
      {"over 1 MiB", std::string(1024 * 1024, 'x'), "UI setting `k` is larger than 1 MiB"},
      {"64 levels", nested(64), ""},
  };
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    Json reply = client.call(++id, "shell:store_set", {{"key", "k"}, {"value", c.value}});
    EXPECT_EQ(reply["ok"], c.error.empty()) << c.what << ": " << reply;
    if (!c.error.empty()) {
      EXPECT_EQ(reply["error"], c.error) << c.what;
    }
  }
  EXPECT_EQ(read_file(dir.file("settings.json")), json_compact(Json{{"k", nested(64)}}) + "\n");

  // Eight settings of 1 MiB each pass one by one, but not the file they would make.
  std::string error;
  for (int i = 0; i < 9 && error.empty(); ++i) {
    Json reply = client.call(++id, "shell:store_set",
                             {{"key", "big" + std::to_string(i)}, {"value", std::string(1000000, 'y')}});
    if (!reply["ok"].get<bool>()) error = reply["error"];
  }
  EXPECT_EQ(error, "UI settings would grow beyond 8 MiB");
  EXPECT_LE(read_file(dir.file("settings.json")).size(), 8u * 1024 * 1024 + 1);
}

TEST(ShellOpenUrl, OpensOnlyWebAndMailLinks) {
  for (const char* url : {"https://corvanta.example/a?b=c#d", "http://127.0.0.1:8787/",
                          "HTTPS://EXAMPLE.COM", "mailto:someone@corvanta.example"}) {
    EXPECT_TRUE(shell::check_openable_url(url)) << url;
  }
  for (const char* url : {"javascript:alert(1)", "file:///etc/passwd", "ftp://example.com/",
                          "http:///path-only", "https:", "/relative", "", "https://a b.example/",
                          "corvanta-desktop-beta://auth"}) {
    auto checked = shell::check_openable_url(url);
    ASSERT_FALSE(checked) << url;
    EXPECT_EQ(checked.error(), "only http, https and mailto links can be opened");
  }
}

TEST(ShellOpenUrl, HandsTheLinkToXdgOpenAsOneArgument) {
  TempDir bin;
  const auto record = bin.file("opened");
  write_file(bin.file("xdg-open"),
             "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" + record + ".tmp'\nmv '" + record +
                 ".tmp' '" + record + "'\n");
  chmod(bin.file("xdg-open").c_str(), 0700);
  std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (bin.path() + ":/usr/bin:/bin").c_str(), 1);

  RunningShell running;
  running.run();
  IpcClient client(running, ui_credentials(running));
  const std::string url = "https://corvanta.example/a;b$(touch%20x)&c='d'";
  EXPECT_EQ(client.call(1, "shell:open_url", {{"url", url}})["ok"], true);
  EXPECT_EQ(client.call(2, "shell:open_url", {{"url", "file:///etc/passwd"}})["error"],
            "only http, https and mailto links can be opened");
  EXPECT_TRUE(wait_until([&] { return file_exists(record); }));
  EXPECT_EQ(read_file(record), "1\n" + url + "\n");

  setenv("PATH", bin.file("nothing-here").c_str(), 1);
  EXPECT_EQ(client.call(3, "shell:open_url", {{"url", url}})["error"],
            "no program to open links was found (xdg-open)");
  setenv("PATH", saved_path.c_str(), 1);
}

TEST(ShellExit, RequestsPassTheHookAndTheExitHookRunsLast) {
  RunningShell running;
  std::atomic<int> asked{0};
  std::atomic<bool> allow{false};
  std::atomic<int> exits{0};
  running.shell().set_exit_requested_hook([&](shell::ExitKind kind) {
    ++asked;
    return allow.load();
  });
  running.shell().set_exit_hook([&](shell::ExitKind) { ++exits; });
  running.run();
  IpcClient client(running, ui_credentials(running));

  EXPECT_EQ(client.call(1, "shell:exit")["result"], false);
  EXPECT_EQ(client.call(2, "shell:store_get", {{"key", "x"}})["ok"], true);  // still serving
  EXPECT_EQ(asked.load(), 1);

  allow = true;
  kill(getpid(), SIGTERM);
  EXPECT_EQ(running.wait_for_exit(std::chrono::seconds(10)), shell::ExitKind::quit);
  EXPECT_EQ(asked.load(), 2);
  EXPECT_EQ(exits.load(), 1);
  client.drop();
}

TEST(ShellExit, RelaunchEndsTheLoopAsARelaunch) {
  RunningShell running;
  running.run();
  IpcClient client(running, ui_credentials(running));
  client.send(Json{{"id", 1}, {"cmd", "shell:relaunch"}});
  EXPECT_EQ(running.wait_for_exit(std::chrono::seconds(10)), shell::ExitKind::relaunch);
  client.drop();
}

}  // namespace
}  // namespace corvanta::testing
