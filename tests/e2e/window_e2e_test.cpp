// The embedded UI in the real WebKitGTK window, on a virtual display of the
// test's own: the user's keystrokes go into the window through the X server
// (xdotool), clicks land where the page lays out what they aim at (asked
// through a hook the app offers only to tests), the outcome is read from
// the app's own state, and the screen is photographed into build/ui-e2e. Skipped only where Xvfb or the window
// module is missing.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app_under_test.h"
#include "common/json.h"
#include "dev_backend.h"
#include "ipc_client.h"
#include "signed_in_app.h"
#include "test_support.h"
#include "xvfb.h"

namespace corvanta::e2e {
namespace {

using namespace std::chrono_literals;
using testing::run_process;
using testing::wait_until;

std::string build_dir() {
  return std::filesystem::path(testing::corvanta_executable()).parent_path().string();
}

// Runs one X client program on the test's display.
class Display {
 public:
  explicit Display(std::string name) : name_(std::move(name)) {}

  testing::ProcessResult run(std::vector<std::string> argv) const {
    testing::ProcessOptions options;
    options.env["DISPLAY"] = name_;
    options.timeout = 15s;
    return run_process(argv, options);
  }
  /// Keys as the X server delivers them to the focused window.
  void key(const std::string& keys) const { run({"/usr/bin/xdotool", "key", "--clearmodifiers", keys}); }
  void type(const std::string& text) const {
    run({"/usr/bin/xdotool", "type", "--clearmodifiers", "--delay", "30", text});
  }
  /// A left click at (x, y) inside `window`.
  void click(const std::string& window, int x, int y) const {
    run({"/usr/bin/xdotool", "mousemove", "--window", window, std::to_string(x), std::to_string(y), "click", "1"});
  }
  /// A PNG of the whole screen.
  void screenshot(const std::string& name) const {
    std::filesystem::create_directories(build_dir() + "/ui-e2e");
    run({"/usr/bin/import", "-window", "root", build_dir() + "/ui-e2e/" + name + ".png"});
  }

 private:
  std::string name_;
};

// Clicks the middle of the first element matching `selector` in the
// window's page, found where the page lays it out; false when the page has
// no such element.
std::optional<Json> locate(IpcClient& ui, const std::string& selector) {
  Json reply = ui.call("test:locate", Json{{"selector", selector}}, 10s);
  if (reply.value("ok", false) != true || !reply["result"].is_object()) return std::nullopt;
  return reply["result"];
}

bool click_element(const Display& display, IpcClient& ui, const std::string& window,
                   const std::string& selector) {
  auto found = locate(ui, selector);
  if (!found) return false;
  const Json& box = *found;
  display.click(window, static_cast<int>(box["x"].get<double>() + box["width"].get<double>() / 2),
                static_cast<int>(box["y"].get<double>() + box["height"].get<double>() / 2));
  return true;
}

std::string window_name(const Display& display, const std::string& window) {
  auto found = display.run({"/usr/bin/xdotool", "getwindowname", window});
  return found.out.substr(0, found.out.find('\n'));
}

// Claude Code's hooks for the events that make and settle a permission card.
Json claude_hooks() {
  auto entry = [](const std::string& delivery) {
    const std::string command =
        "\"$CORVANTA_TERMINAL_HOOK_BIN\" --terminal-hook --provider claude-code --delivery " + delivery;
    return Json::array(
        {Json{{"matcher", "*"}, {"hooks", Json::array({Json{{"type", "command"}, {"command", command}, {"timeout", 600}}})}}});
  };
  return Json{{"hooks",
               {{"SessionStart", entry("async")},
                {"UserPromptSubmit", entry("async")},
                {"PermissionRequest", entry("blocking")},
                {"Stop", entry("async")}}}};
}

// What the user types into the window's terminal comes back in the
// terminal's output; nothing but the window's page has the terminal open.
TEST(WindowE2e, TheEmbeddedUiSignsInAndATerminalEchoesWhatIsTypedInTheWindow) {
  auto xvfb_program = testing::Xvfb::find();
  if (!xvfb_program) GTEST_SKIP() << "Xvfb is not installed";
  const std::string module = build_dir() + "/corvanta-window.so";
  if (access(module.c_str(), R_OK) != 0) GTEST_SKIP() << "no window module at " << module;

  testing::Xvfb xvfb(*xvfb_program);
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  Display display(xvfb.display());
  ASSERT_EQ(display.run({"/usr/bin/xdotool", "version"}).exit_code, 0) << "xdotool comes with scripts/setup";

  DevBackend backend;
  const std::string email = "wren@example.test";
  auto user = backend.request("POST", "/__test/users", Json{{"email", email}});
  ASSERT_EQ(user.status, 201) << user.body;
  const std::string workspace = user.json()["workspaces"][0]["id"];

  // The UI talks to this backend from its first page.
  testing::TempDir home;
  const std::string data_dir = AppUnderTest::data_dir_of(home.path());
  std::filesystem::create_directories(data_dir);
  ASSERT_EQ(chmod(data_dir.c_str(), 0700), 0);
  testing::write_file(
      data_dir + "/settings.json",
      json_compact(Json{{"corvanta.desktop.environment",
                         {{"preset", "custom"}, {"apiBaseUrl", backend.base_url()}, {"label", "Dev backend"}}}}));

  AppUnderTest app({home.path(), {{"DISPLAY", xvfb.display()}, {"CORVANTA_UI_TEST_HOOKS", "1"}}});
  std::string window;
  ASSERT_TRUE(wait_until(
      [&] {
        auto found = display.run({"/usr/bin/xdotool", "search", "--name", "^Corvanta Beta$"});
        window = found.out.substr(0, found.out.find('\n'));
        return found.exit_code == 0 && !window.empty();
      },
      30s))
      << "no window appeared: " << app.err();
  display.run({"/usr/bin/xdotool", "windowactivate", "--sync", window});
  display.run({"/usr/bin/xdotool", "windowfocus", "--sync", window});

  // Sign in as the page asks, typing into each field once the page has laid
  // it out; the keys are sent again until the backend sees the request.
  // Signing in binds the terminal principal, after which this client may
  // use the terminals too.
  auto ui = app.connect();
  auto email_code = [&]() -> std::string {
    auto reply = backend.request("GET", "/__test/email-codes?email=wren%40example.test");
    return reply.status == 200 ? reply.json().value("code", "") : "";
  };
  auto fill = [&](const std::string& selector, const std::string& text) {
    if (!click_element(display, *ui, window, selector)) return false;
    display.key("ctrl+a");
    display.type(text);
    display.key("Return");
    return true;
  };
  std::string code;
  ASSERT_TRUE(wait_until(
      [&] {
        return fill("input[name=\"email\"]", email) &&
               wait_until([&] { return !(code = email_code()).empty(); }, 10s);
      },
      90s))
      << "the page never asked for a code";
  EXPECT_TRUE(wait_until([&] { return locate(*ui, "input[name=\"code\"]").has_value(); }, 15s));
  display.screenshot("window-01-code");
  ASSERT_TRUE(wait_until(
      [&] {
        return fill("input[name=\"code\"]", code) &&
               wait_until([&] { return ui->call("terminal_list", {{"workspaceId", workspace}})["ok"] == true; }, 10s);
      },
      60s))
      << "signing in in the window did not bind the terminals";
  display.screenshot("window-02-workspaces");

  // The page has listed the workspaces once; a second listing means the
  // workspace's own page asked.
  auto workspace_listings = [&] {
    auto reply = backend.request("GET", "/__test/requests?method=GET&path=/api/workspaces");
    return reply.status == 200 ? reply.json()["requests"].size() : 0u;
  };
  ASSERT_TRUE(wait_until([&] { return workspace_listings() >= 1; }, 15s));
  ASSERT_TRUE(wait_until(
      [&] {
        click_element(display, *ui, window, ".workspace-list li:first-child a");
        return wait_until([&] { return workspace_listings() >= 2; }, 5s);
      },
      30s))
      << "the workspace did not open";

  // Claude Code with its hooks pointed at the app, as the setup terminal
  // installs them, so that a permission request becomes a card.
  const std::string project = project_folder(app.home());
  std::filesystem::create_directories(project + "/.claude");
  testing::write_file(project + "/.claude/settings.json", json_pretty(claude_hooks()));
  const Json record = ui->ok(
      "terminal_create",
      Json{{"input",
            {{"workspaceId", workspace}, {"title", "Typed in WebKit"}, {"provider", "claude-code"}, {"cwd", project}}}});
  const std::string terminal_id = record["id"];
  const std::uint64_t channel = 7;
  ui->ok("terminal_attach", attach_args(terminal_id, channel));
  const std::string line = "typed into the window";
  const std::string row = ".terminal-row[data-terminal-id=\"" + terminal_id + "\"] .row-main";
  const std::string screen = ".terminal-view[data-terminal-id=\"" + terminal_id + "\"] .screen";
  // A click that lands before the row is there, or keys typed before the
  // terminal has the focus, change nothing: both are sent again.
  const bool echoed = wait_until(
      [&] {
        click_element(display, *ui, window, row);
        if (!click_element(display, *ui, window, screen)) return false;  // the terminal takes the keys
        display.type(line);
        display.key("Return");
        return ui->wait_for_output(channel, "got: " + line, 3s);
      },
      45s);
  display.screenshot("window-03-terminal");
  ASSERT_TRUE(echoed) << "output: " << ui->channel_output(channel);

  // A waiting permission request puts its count in the window's title, and
  // answering it in the window takes it away again.
  display.type("ask-permission ls -la");
  display.key("Return");
  EXPECT_TRUE(wait_until([&] { return window_name(display, window) == "(1) Corvanta Beta"; }, 20s))
      << "title: " << window_name(display, window);
  const std::string allow_once = ".pelloran article.card.pending .buttons button.primary";
  EXPECT_TRUE(wait_until([&] { return locate(*ui, allow_once).has_value(); }, 10s));
  display.screenshot("window-04-pending-title");
  ASSERT_TRUE(wait_until(
      [&] {
        click_element(display, *ui, window, allow_once);
        return ui->wait_for_output(channel, "permission allowed", 3s);
      },
      30s))
      << "Allow once did not reach the agent: " << ui->channel_output(channel) << "\napp: " << app.err();
  EXPECT_TRUE(wait_until([&] { return window_name(display, window) == "Corvanta Beta"; }, 10s))
      << "title: " << window_name(display, window);

  // The agent ends as asked in the window, so the app quits without asking.
  click_element(display, *ui, window, screen);
  display.type("exit 0");
  display.key("Return");
  EXPECT_TRUE(ui->take_event("corvanta-terminal-changed", record_with(terminal_id, "exited"), 20s));
  ui->close();
}

}  // namespace
}  // namespace corvanta::e2e
