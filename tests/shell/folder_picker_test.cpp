// The folder picker without a window: the user interface that asked shows a
// path prompt and its answer comes back; with nobody to ask, a clear error.
#include "shell/folder_picker.h"

#include <future>

#include <gtest/gtest.h>

#include "shell_test_client.h"

namespace corvanta::testing {
namespace {

const char* const kNobodyToAsk =
    "folder picker is unavailable: no window is open and no user interface is connected";
const char* const kWentAway =
    "folder picker is unavailable: the user interface went away before answering";

class FolderPicker : public ::testing::Test {
 protected:
  void SetUp() override {
    running.run();
    credentials = ui_credentials(running);
  }

  RunningShell running;
  UiCredentials credentials;
};

TEST_F(FolderPicker, AsksTheCallingClientAndReturnsItsAnswer) {
  IpcClient caller(running, credentials);
  IpcClient later(running, credentials);  // newer, but it did not ask

  struct Case {
    const char* what;
    Json answer;
    Json result;
  };
  const Case cases[] = {
      {"a folder", "/home/someone/project", "/home/someone/project"},
      {"cancelled", nullptr, nullptr},
      {"empty text", "", nullptr},
      {"not text", 42, nullptr},
  };
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    caller.send(Json{{"id", ++id},
                     {"cmd", "shell:pick_folder"},
                     {"args", {{"title", "Choose a folder for this terminal"},
                               {"defaultPath", "/home/someone"}}}});
    Json asked = caller.next();
    ASSERT_TRUE(asked["request"].is_number_unsigned()) << c.what << ": " << asked;
    EXPECT_EQ(asked["kind"], "pick_folder") << c.what;
    EXPECT_EQ(asked["title"], "Choose a folder for this terminal") << c.what;
    EXPECT_EQ(asked["defaultPath"], "/home/someone") << c.what;
    caller.send(Json{{"response", asked["request"]}, {"result", c.answer}});
    EXPECT_EQ(caller.next(), (Json{{"id", id}, {"ok", true}, {"result", c.result}})) << c.what;
  }

  // Without arguments the prompt has a plain title and no starting folder.
  caller.send(Json{{"id", ++id}, {"cmd", "shell:pick_folder"}});
  Json asked = caller.next();
  EXPECT_EQ(asked["title"], "Choose a folder");
  EXPECT_EQ(asked["defaultPath"], Json());
  caller.send(Json{{"response", asked["request"]}, {"result", "/srv"}});
  EXPECT_EQ(caller.next()["result"], "/srv");

  // The other client was never asked: its next frame is its own reply.
  later.send(Json{{"id", 99}, {"cmd", "shell:store_get"}, {"args", {{"key", "k"}}}});
  EXPECT_EQ(later.next()["id"], 99);
}

TEST_F(FolderPicker, FailsClearlyWhenNobodyCanAnswer) {
  shell::FolderPickRequest request;
  auto alone = shell::pick_folder(running.shell(), request, 0);
  ASSERT_FALSE(alone.ok());
  EXPECT_EQ(alone.error(), kNobodyToAsk);

  IpcClient client(running, credentials);
  ASSERT_TRUE(wait_until([&] { return running.shell().connected_clients() == 1; }));
  // A caller that is no longer connected cannot be asked in its place.
  auto gone_caller = shell::pick_folder(running.shell(), request, 987654);
  ASSERT_FALSE(gone_caller.ok());
  EXPECT_EQ(gone_caller.error(), kWentAway);

  // The asked client leaves without answering.
  auto unanswered =
      std::async(std::launch::async, [&] { return shell::pick_folder(running.shell(), request, 0); });
  EXPECT_EQ(client.next()["kind"], "pick_folder");
  client.close();
  auto result = unanswered.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kWentAway);
}

}  // namespace
}  // namespace corvanta::testing
