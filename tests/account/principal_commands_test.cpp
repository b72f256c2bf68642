// Binding and clearing the terminal principal: the Device Link is stopped
// first, verification comes before any change, and the scope is bound.
#include "terminals/commands/principal_commands.h"

#include <gtest/gtest.h>

#include "runtime_host.h"
#include "test_backend_server.h"

namespace corvanta::testing {
namespace {

// Calls the bind and clear functions directly on a terminal runtime and reads the resulting scope
// and access state through the runtime's host. Each test first calls start(), which creates the
// host and the shared runtime; before that both pointers are null. The backend accepts the token
// "good" and answers with the current value of user, so a test changes identity by assigning that
// member. stop_link counts its calls, which shows whether the link was stopped even when the
// operation then failed.
class PrincipalCommands : public ::testing::Test {
 protected:
  void start(bool enabled) {
    host = std::make_unique<RuntimeHost>(enabled, dir.path());
    rt = host->runtime();
  }
  AccessView access() { return host->access(); }
  static std::string base(const TestBackendServer& server) {
    return "http://127.0.0.1:" + std::to_string(server.port());
  }

  // Declared first and so destroyed last: the host uses this directory until it is gone.
  TempDir dir;
  std::unique_ptr<RuntimeHost> host;
  std::shared_ptr<TerminalRuntime> rt;  // the same runtime, as the commands see it
  int link_stops = 0;
  std::function<void()> stop_link = [this] { ++link_stops; };
  // Read by the backend's handler at each request, so it is declared before the backend and
  // outlives it.
  std::string user = "u1";
  TestBackendServer backend{[this](const RecordedRequest& request) {
    if (request.headers.at("authorization") != "Bearer good") return json_reply(401, "{}");
    return json_reply(200, R"({"session":{"userId":")" + user + "\"}}");
  }};
};

TEST_F(PrincipalCommands, BindsAVerifiedScopeAndClearsIt) {
  start(true);
  auto bound = bind_terminal_principal(*rt, base(backend), "good", stop_link);
  ASSERT_TRUE(bound.ok()) << bound.error();
  const std::string scope = "[\"" + base(backend) + "/\",\"u1\"]";
  EXPECT_EQ(bound->scope_id, scope);
  EXPECT_EQ(bound->user_id, "u1");
  EXPECT_EQ(access().principal_scope, scope);
  EXPECT_TRUE(access().access_open);
  EXPECT_EQ(link_stops, 1);

  // A refused token changes nothing that is bound.
  auto refused = bind_terminal_principal(*rt, base(backend), "bad", stop_link);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "the backend rejected the desktop session (HTTP 401)");
  EXPECT_EQ(access().principal_scope, scope);
  EXPECT_TRUE(access().access_open);

  // Another user replaces the scope.
  user = "u2";
  auto other = bind_terminal_principal(*rt, base(backend), "good", stop_link);
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_EQ(access().principal_scope, "[\"" + base(backend) + "/\",\"u2\"]");

  ASSERT_TRUE(clear_terminal_principal(*rt, stop_link).ok());
  EXPECT_EQ(access().principal_scope, std::nullopt);
  EXPECT_FALSE(access().access_open);
  // Three binds and one clear. The refused bind counts as well, since the link is stopped before
  // the token is verified.
  EXPECT_EQ(link_stops, 4);
}

TEST_F(PrincipalCommands, DisabledTerminalsStillStopTheLinkButVerifyNothing) {
  start(false);
  auto bound = bind_terminal_principal(*rt, base(backend), "good", stop_link);
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error(), kTerminalsDisabledMessage);
  auto cleared = clear_terminal_principal(*rt, stop_link);
  ASSERT_FALSE(cleared.ok());
  EXPECT_EQ(cleared.error(), kTerminalsDisabledMessage);
  EXPECT_EQ(link_stops, 2);
  // The disabled check comes after the link stop but before verification, so even a good token is
  // not sent.
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(PrincipalCommands, AReservedTransitionBlocksBindAndClear) {
  start(true);
  ASSERT_TRUE(bind_terminal_principal(*rt, base(backend), "good", stop_link).ok());
  // Reserves the transition slot and leaves it taken, so both calls below find it occupied.
  ASSERT_TRUE(rt->begin_transition(TransitionKind::context_change).ok());
  // With a different user, a bind that slipped through would show in the scope checked at the end.
  user = "u2";
  auto bound = bind_terminal_principal(*rt, base(backend), "good", stop_link);
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error(), "a confirmed terminal transition is already in progress");
  auto cleared = clear_terminal_principal(*rt, stop_link);
  ASSERT_FALSE(cleared.ok());
  EXPECT_EQ(cleared.error(), "a confirmed terminal transition is already in progress");
  EXPECT_EQ(access().principal_scope, "[\"" + base(backend) + "/\",\"u1\"]");
}

}  // namespace
}  // namespace corvanta::testing
