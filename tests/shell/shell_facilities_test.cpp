// The shell's own commands: key-value store, link opener, exit requests.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "shell/url_opener.h"
#include "shell_test_client.h"

namespace corvanta::testing {
namespace {

// The inner scope ends the first shell before the files are examined and before a second shell
// opens the same directory, so the later reads can be answered only from disk.
TEST(ShellStore, KeepsValuesAcrossStartsInAnOwnerOnlyFile) {
  TempDir dir;
  {
    RunningShell running(dir.path());
    running.run();
    IpcClient client(running, ui_credentials(running));
    // A key that was never set answers with null, which equals a default-made Json; a deleted key
    // must look the same.
    EXPECT_EQ(client.call(1, "shell:store_get", {{"key", "theme"}})["result"], Json());
    EXPECT_EQ(client.call(2, "shell:store_set", {{"key", "theme"}, {"value", {{"dark", true}}}})["ok"],
              true);
    EXPECT_EQ(client.call(3, "shell:store_set", {{"key", "env"}, {"value", "local"}})["ok"], true);
    EXPECT_EQ(client.call(4, "shell:store_delete", {{"key", "env"}})["ok"], true);
    EXPECT_EQ(client.call(5, "shell:store_set", {{"key", ""}, {"value", 1}})["error"],
              "store key is required");
    // The key is the same as in the default file but the value differs, so the read after the
    // restart shows that the two files are kept apart.
    EXPECT_EQ(client.call(6, "shell:store_set",
                          {{"file", "auth.json"}, {"key", "theme"}, {"value", "signed-in"}})["ok"],
              true);
    EXPECT_EQ(client.call(7, "shell:store_get", {{"file", "../x"}, {"key", "theme"}})["error"],
              "unknown store file: ../x");
  }
  for (const char* file : {"settings.json", "auth.json"}) {
    struct stat info {};
    ASSERT_EQ(stat(dir.file(file).c_str(), &info), 0) << file;
    // The mask leaves the permission bits without the file type; 0600 is read and write for the
    // owner and nothing for anyone else.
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
    // A second client on the same running shell plays the reloaded page: the token belongs to the
    // shell, not to the connection that set it.
    IpcClient reloaded(running, ui_credentials(running));
    EXPECT_EQ(reloaded.call(1, "shell:secret_get", {{"key", "s"}})["result"], token);
    EXPECT_EQ(reloaded.call(2, "shell:secret_delete", {{"key", "s"}})["ok"], true);
    EXPECT_EQ(reloaded.call(3, "shell:secret_get", {{"key", "s"}})["result"], Json());
    // The token is put back after the delete so that the shell still holds it when it ends.
    // Without this, the file search and the restart check below would pass with nothing to find.
    EXPECT_EQ(reloaded.call(4, "shell:secret_set", {{"key", "s"}, {"value", token}})["ok"], true);
  }
  // The search runs after the shell is gone, so it also covers whatever is written while shutting
  // down.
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

// The text is JSON cut off after the colon. Setting a value must still succeed, and the unreadable
// bytes must survive unchanged under the .malformed name.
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
  // Builds arrays within arrays, one level for each bracket pair: a depth of 2 gives [[]].
  auto nested = [](std::size_t depth) {
    return Json::parse(std::string(depth, '[') + std::string(depth, ']'));
  };
  struct Case {
    const char* what;
    Json value;
    std::string error;  // empty: stored
  };
  // The refused values come first and the accepted one last, all under one key, so the file
  // comparison below also shows that a refusal stores nothing. The long text has 1,048,576
  // letters, exactly 1 MiB, and its JSON form adds two quotes. The pair of 65 and 64 levels pins
  // the depth limit from both sides.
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
  // Comparing the whole file proves the compact form: indentation, or a remnant of a refused
  // value, would change the bytes.
  EXPECT_EQ(read_file(dir.file("settings.json")), json_compact(Json{{"k", nested(64)}}) + "\n");

  // Eight settings of 1 MiB each pass one by one, but not the file they would make.
  std::string error;
  // Eight values of 1,000,000 bytes fit in 8 MiB, which is 8,388,608 bytes, but nine do not, so a
  // refusal is due by the ninth round. The loop stops at the first one and keeps its message.
  for (int i = 0; i < 9 && error.empty(); ++i) {
    Json reply = client.call(++id, "shell:store_set",
                             {{"key", "big" + std::to_string(i)}, {"value", std::string(1000000, 'y')}});
    if (!reply["ok"].get<bool>()) error = reply["error"];
  }
  EXPECT_EQ(error, "UI settings would grow beyond 8 MiB");
  // The extra byte allows for the newline that ends the file.
  EXPECT_LE(read_file(dir.file("settings.json")).size(), 8u * 1024 * 1024 + 1);
}

// Three groups are checked: links that may be opened, links refused for their scheme or form, and
// mailto links refused for carrying more than recipients. Schemes match in either case. Escapes
// are judged by what they stand for: %27, an apostrophe, is accepted in a recipient, while %3F (a
// question mark) and %0A (a line break) are refused.
TEST(ShellOpenUrl, OpensOnlyWebLinksAndMailToPlainRecipients) {
  for (const char* url : {"https://corvanta.example/a?b=c#d", "http://127.0.0.1:8787/",
                          "HTTPS://EXAMPLE.COM", "mailto:someone@corvanta.example",
                          "MAILTO:a.b+c@x.example,o%27brien@y.example"}) {
    EXPECT_TRUE(shell::check_openable_url(url)) << url;
  }
  for (const char* url : {"javascript:alert(1)", "file:///etc/passwd", "ftp://example.com/",
                          "http:///path-only", "https:", "/relative", "", "https://a b.example/",
                          "corvanta-desktop-beta://auth"}) {
    auto checked = shell::check_openable_url(url);
    ASSERT_FALSE(checked) << url;
    EXPECT_EQ(checked.error(), "only http, https and mailto links can be opened");
  }
  // Headers could attach the user's files or fill in a message for them.
  for (const char* url :
       {"mailto:someone@corvanta.example?attach=/home/me/.ssh/id_ed25519",
        "mailto:someone@corvanta.example?subject=hi&body=text", "mailto:?to=someone@corvanta.example",
        "mailto:someone@corvanta.example%3Fattach=/etc/passwd", "mailto:someone@corvanta.example#x",
        "mailto:someone@corvanta.example%0Acc:other@corvanta.example", "mailto:%22a%20b%22@x.example",
        "mailto:someone@corvanta.example,", "mailto:someone", "mailto:", "mailto://someone@x.example"}) {
    auto checked = shell::check_openable_url(url);
    ASSERT_FALSE(checked) << url;
    EXPECT_EQ(checked.error(), "mailto links can only name recipients") << url;
  }
}

// HTML's own reading of an attribute value, for the entities a launcher uses.
std::string unescape_html(std::string text) {
  // The ampersand entity must come last. "&amp;lt;" stands for the text "&lt;"; decoding &amp;
  // first would produce a new "&lt;" that a later round would turn into "<".
  const std::pair<const char*, const char*> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [entity, character] : entities) {
    // Searching on from at + 1 skips the character just put in, so an ampersand that results from
    // a replacement is not decoded a second time.
    for (auto at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1)) {
      text.replace(at, std::strlen(entity), character);
    }
  }
  return text;
}

// An `xdg-open` that records, while it runs, its arguments, the launcher's
// mode and contents, and every process's command line, as another user
// could read them.
class RecordingOpener {
 public:
  // The recorder's directory goes first on PATH, so a lookup of xdg-open finds this script;
  // /usr/bin and /bin stay for the tools the script itself calls.
  RecordingOpener() {
    // The order of the script's steps matters. The arguments go to "opened.argv", then mode, page
    // and process list are written, and only the final mv creates "opened". That is the file
    // next() waits for, so the other records are complete once it appears. The record holds the
    // argument count and the first argument on a line each, such as "1\n/dir/x.html\n".
    write_file(bin_.file("xdg-open"),
               "#!/bin/sh\nout='" + bin_.file("opened") + "'\n"
               "printf '%s\\n' \"$#\" \"$1\" > \"$out.argv\"\n"
               "if [ -f \"$1\" ]; then stat -c %a \"$1\" > \"$out.mode\"; cp \"$1\" \"$out.page\"; fi\n"
               "for f in /proc/[0-9]*/cmdline; do tr '\\000' ' ' < \"$f\"; echo; done "
               "> \"$out.processes\" 2>/dev/null\n"
               "mv \"$out.argv\" \"$out\"\n");
    chmod(bin_.file("xdg-open").c_str(), 0700);
    if (const char* path = std::getenv("PATH")) saved_path_ = path;
    setenv("PATH", (bin_.path() + ":/usr/bin:/bin").c_str(), 1);
  }
  // PATH belongs to the whole process, so later tests would inherit the change. The tests declare
  // the opener before the shell, which makes this run after the shell has ended.
  ~RecordingOpener() { setenv("PATH", saved_path_.c_str(), 1); }

  /// Waits for the next open; its argument count and first argument.
  std::string next() {
    const auto record = bin_.file("opened");
    EXPECT_TRUE(wait_until([&] { return file_exists(record); }));
    auto text = read_file(record);
    ::unlink(record.c_str());
    // With the record deleted, the following call waits for a new open instead of reading this one
    // again. The mode, page and process records stay until the next open overwrites them.
    return text;
  }
  std::string mode() const { return read_file(bin_.file("opened.mode")); }
  std::string page() const { return read_file(bin_.file("opened.page")); }
  std::string processes() const { return read_file(bin_.file("opened.processes")); }
  // Points PATH at a directory that does not exist, so no program can be found through it.
  void hide_opener() { setenv("PATH", bin_.file("nothing-here").c_str(), 1); }

 private:
  TempDir bin_;
  std::string saved_path_;
};

// Every user can read a command line (/proc/PID/cmdline), and a link may
// carry a secret: the browser sign-in's state and PKCE challenge, whose
// reader could sign the user in to another account. The browser gets a
// private page that forwards to the link, never the link.
TEST(ShellOpenUrl, TheBrowserGetsAPrivatePageThatForwardsNeverTheLinkItself) {
  RecordingOpener opener;
  // The short lifetime lets the test see a page disappear, yet leaves the opener script time to
  // copy it first.
  RunningShell running({}, {}, [](shell::ShellOptions& options) {
    options.launcher_lifetime = std::chrono::seconds(2);
  });
  running.run();
  IpcClient client(running, ui_credentials(running));
  const std::string folder = running.data_dir() + "/launchers/";
  const std::string secret = "state-3f9Kq7xWm2";
  // The first link has several & characters, which need escaping in HTML. The second holds
  // characters that a command shell would act on, so it must arrive unchanged and without being
  // run.
  const std::string links[] = {
      "http://127.0.0.1:8787/auth/sign-in?redirect_uri=corvanta-desktop-beta%3A%2F%2Fauth%2Fcallback"
      "&state=" + secret + "&code_challenge=ch-" + secret + "&code_challenge_method=S256",
      "https://corvanta.example/a;b$(touch%20x)&c='d'?" + secret,
  };
  std::string previous;
  std::uint64_t id = 1;
  for (const auto& link : links) {
    ASSERT_EQ(client.call(id++, "shell:open_url", {{"url", link}})["ok"], true) << link;
    const auto opened = opener.next();
    // The record must begin with a count of 1: the opener gets the page's path and no further
    // argument.
    ASSERT_EQ(opened.rfind("1\n" + folder, 0), 0u) << opened;
    // Cuts off the two characters "1\n" in front and the newline at the end: a record of 10
    // characters, "1\n/a.html\n", leaves the 7 of "/a.html".
    const auto launcher = opened.substr(2, opened.size() - 3);
    EXPECT_TRUE(launcher.ends_with(".html")) << launcher;
    EXPECT_NE(launcher, previous) << "each open has a page of its own";
    previous = launcher;
    EXPECT_EQ(opener.mode(), "600\n");
    const auto page = opener.page();
    const std::string refresh = "<meta http-equiv=\"refresh\" content=\"0;url=";
    const auto start = page.find(refresh);
    ASSERT_NE(start, std::string::npos) << page;
    // The link ends at the attribute's closing quote, so this relies on quotes within a link being
    // escaped; unescaping must then give back exactly the link that was asked for.
    const auto end = page.find('"', start + refresh.size());
    EXPECT_EQ(unescape_html(page.substr(start + refresh.size(), end - start - refresh.size())), link);
    EXPECT_EQ(page.find(link), std::string::npos) << "the link's & is escaped for HTML";
    // Guards the check that follows: with an empty or failed process list, the search for the
    // secret would find nothing and prove nothing.
    EXPECT_NE(opener.processes().find("xdg-open " + launcher), std::string::npos)
        << "the snapshot saw the opener";
    EXPECT_EQ(opener.processes().find(secret), std::string::npos) << "no command line holds the link";
    // The page goes once the browser has had its time to read it.
    EXPECT_TRUE(wait_until([&] { return !file_exists(launcher); }));
  }
  struct stat info {};
  ASSERT_EQ(stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A mail program gets the recipients themselves: nothing secret in them.
  ASSERT_EQ(client.call(id++, "shell:open_url", {{"url", "mailto:help@corvanta.example"}})["ok"], true);
  // The recipients are passed directly as the single argument, with no page in between.
  EXPECT_EQ(opener.next(), "1\nmailto:help@corvanta.example\n");
  EXPECT_EQ(client.call(id++, "shell:open_url",
                        {{"url", "mailto:help@corvanta.example?attach=/etc/passwd"}})["error"],
            "mailto links can only name recipients");
  EXPECT_EQ(client.call(id++, "shell:open_url", {{"url", "file:///etc/passwd"}})["error"],
            "only http, https and mailto links can be opened");

  opener.hide_opener();
  // This link was opened successfully above, so the error comes from the missing program and not
  // from the link.
  EXPECT_EQ(client.call(id++, "shell:open_url", {{"url", links[0]}})["error"],
            "no program to open links was found (xdg-open)");
}

// Pages whose lifetime had not run out when the app ended, or that a
// crashed start left, are removed.
TEST(ShellOpenUrl, LauncherPagesDoNotOutliveTheShell) {
  RecordingOpener opener;
  TempDir dir;
  const std::string leftover = dir.file("launchers/left-by-a-crash.html");
  ASSERT_EQ(::mkdir(dir.file("launchers").c_str(), 0700), 0);
  write_file(leftover, "<!doctype html>");
  std::string launcher;
  {
    RunningShell running(dir.path());
    // Checked before run(): clearing old pages is part of starting the shell, not of its loop.
    EXPECT_FALSE(file_exists(leftover));
    running.run();
    ASSERT_TRUE(running.shell().open_in_browser().ok());
    const auto opened = opener.next();
    launcher = opened.substr(2, opened.size() - 3);
    EXPECT_TRUE(file_exists(launcher)) << launcher;
    // The shell's own address carries a token, so it too reaches the browser through a page and
    // not as an argument.
    EXPECT_NE(opener.page().find(running.origin() + "/?token="), std::string::npos);
  }
  // The page still existed inside the scope, so this checks the cleanup on ending, not a page that
  // was never written.
  EXPECT_FALSE(file_exists(launcher));
}

TEST(ShellExit, RequestsPassTheHookAndTheExitHookRunsLast) {
  RunningShell running;
  // These are atomic because the shell runs its loop on another thread while the test reads and
  // changes them.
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

  // The hook answers false, so the exit command reports false, and the next call shows that the
  // shell goes on serving.
  EXPECT_EQ(client.call(1, "shell:exit")["result"], false);
  EXPECT_EQ(client.call(2, "shell:store_get", {{"key", "x"}})["ok"], true);  // still serving
  EXPECT_EQ(asked.load(), 1);

  allow = true;
  // The signal goes to the test process itself and must take the same way as the command: the hook
  // is asked a second time, now agrees, and the loop ends as a quit. The exit hook has run once by
  // then, although there were two requests.
  kill(getpid(), SIGTERM);
  EXPECT_EQ(running.wait_for_exit(std::chrono::seconds(10)), shell::ExitKind::quit);
  EXPECT_EQ(asked.load(), 2);
  EXPECT_EQ(exits.load(), 1);
  // The shell no longer serves, so a regular close could only wait for an answer that does not
  // come.
  client.drop();
}

TEST(ShellExit, RelaunchEndsTheLoopAsARelaunch) {
  RunningShell running;
  running.run();
  IpcClient client(running, ui_credentials(running));
  // Sent without waiting for a reply, since the shell is about to end; what counts is how the loop
  // ends.
  client.send(Json{{"id", 1}, {"cmd", "shell:relaunch"}});
  EXPECT_EQ(running.wait_for_exit(std::chrono::seconds(10)), shell::ExitKind::relaunch);
  client.drop();
}

}  // namespace
}  // namespace corvanta::testing
