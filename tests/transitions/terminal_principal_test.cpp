// Binding, replacing and clearing the terminal principal: the old scope's
// terminals are stopped before anything else is bound, a failed change
// keeps the old principal with access closed, and binding the same one
// again changes nothing.
#include "terminals/commands/principal_commands.h"
#include "test_backend_server.h"
#include "transition_fixture.h"

namespace corvanta::testing {
namespace {

TEST_F(TransitionTest, ChangingThePrincipal) {
  struct Case {
    const char* name;
    std::optional<std::string> bound;
    bool open;
    std::optional<std::string> next;
    bool stops_bound_scope;
  };
  const Case cases[] = {
      {"same scope while open", kScope1, true, kScope1, false},
      {"same scope while closed", kScope1, false, kScope1, true},
      {"another scope", kScope1, true, kScope2, true},
      {"clear", kScope1, true, std::nullopt, true},
      {"first bind", std::nullopt, false, kScope1, false},
      {"nothing to nothing", std::nullopt, true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mine = live_terminal(kScope1, "mine");
    auto theirs = live_terminal(kScope2, "theirs");
    set_access(c.bound, c.open);
    clear_emitted();

    ASSERT_TRUE(terminal_runtime_->set_principal(c.next));
    EXPECT_EQ(access().principal_scope, c.next);
    EXPECT_EQ(access().access_open, c.next.has_value());
    EXPECT_EQ(is_live(mine.id), !c.stops_bound_scope);
    if (c.stops_bound_scope) {
      EXPECT_EQ(stored(mine.id)->status, TerminalStatus::stopped);
      EXPECT_EQ(stored(mine.id)->stop_reason, StopReason::stopped_by_context_change);
      EXPECT_EQ(announced_ids(), std::vector<std::string>{mine.id});
    } else {
      EXPECT_TRUE(emitted("corvanta-terminal-changed").empty());
    }
    EXPECT_TRUE(is_live(theirs.id));  // never the bound scope here
    stop_everything();
  }
}

TEST_F(TransitionTest, AFailedChangeKeepsTheOldPrincipalClosedUntilARetrySucceeds) {
  auto mine = live_terminal(kScope1, "mine");
  auto legacy = legacy_record(kScope1, "legacy");
  // Settles the legacy record as unknown, as start-up would have.
  auto begun = terminal_runtime_->begin_transition(TransitionKind::app_quit);
  ASSERT_TRUE(begun);
  ASSERT_TRUE(terminal_runtime_->cancel_transition(begun->token));
  ASSERT_EQ(stored(legacy.id)->status, TerminalStatus::unknown);

  auto changed = terminal_runtime_->set_principal(std::string(kScope2));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(),
            "cannot change terminal context until these recovery records are inspected and "
            "discarded: legacy");
  EXPECT_EQ(access().principal_scope, kScope1);
  EXPECT_FALSE(access().access_open);
  EXPECT_EQ(gate_error(), kPaused);
  EXPECT_TRUE(is_live(mine.id));

  // Binding the same principal again runs the cleanup again: still blocked.
  EXPECT_EQ(terminal_runtime_->set_principal(std::string(kScope1)).error(), changed.error());
  EXPECT_FALSE(access().access_open);

  // Once the record is gone the retry stops the scope and reopens access.
  {
    auto registry = runtime_->registry.lock();
    registry->erase(legacy.id);
  }
  ASSERT_TRUE(terminal_runtime_->set_principal(std::string(kScope1)));
  EXPECT_EQ(access().principal_scope, kScope1);
  EXPECT_TRUE(access().access_open);
  EXPECT_FALSE(is_live(mine.id));
  EXPECT_EQ(stored(mine.id)->stop_reason, StopReason::stopped_by_context_change);
}

// Through the bind command's work, against a backend that names the user.
class BindPrincipalTest : public TransitionTest {
 protected:
  std::string base() const { return "http://127.0.0.1:" + std::to_string(backend_.port()); }
  std::string scope_of(const std::string& user) const {
    return "[\"" + base() + "/\",\"" + user + "\"]";
  }

  std::mutex reply_lock_;
  CannedResponse reply_ = json_reply(200, R"({"session":{"userId":"u1"}})");
  TestBackendServer backend_{[this](const RecordedRequest&) {
    std::lock_guard lock(reply_lock_);
    return reply_;
  }};
  void answer(CannedResponse reply) {
    std::lock_guard lock(reply_lock_);
    reply_ = std::move(reply);
  }
};

TEST_F(BindPrincipalTest, AnotherUserStopsTheOldScopeBeforeTheNewOneIsBound) {
  set_access(std::nullopt, false);
  auto bound = bind_terminal_principal(*terminal_runtime_, base(), "token", nullptr);
  ASSERT_TRUE(bound) << bound.error();
  ASSERT_EQ(bound->scope_id, scope_of("u1"));
  auto first_user = live_terminal(scope_of("u1"), "first user's agent");

  // What the principal was while each record change was announced.
  std::vector<std::pair<std::optional<std::string>, bool>> seen;
  std::mutex seen_lock;
  runtime_->set_event_emitter([&](std::string_view event, const Json&) {
    if (event != "corvanta-terminal-changed") return;
    AccessState now = access();
    std::lock_guard lock(seen_lock);
    seen.emplace_back(now.principal_scope, now.access_open);
  });

  // Refused sessions change nothing.
  struct Refusal {
    CannedResponse reply;
    std::string message;
  };
  const Refusal refusals[] = {
      {json_reply(200, R"({"session":null})"), "the backend session is signed out"},
      {json_reply(401, "{}"), "the backend rejected the desktop session (HTTP 401)"},
  };
  for (const auto& refusal : refusals) {
    answer(refusal.reply);
    auto refused = bind_terminal_principal(*terminal_runtime_, base(), "token", nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), refusal.message);
    EXPECT_EQ(access().principal_scope, scope_of("u1"));
    EXPECT_TRUE(access().access_open);
    EXPECT_TRUE(is_live(first_user.id));
  }

  answer(json_reply(200, R"({"session":{"userId":"u2"}})"));
  auto other = bind_terminal_principal(*terminal_runtime_, base(), "token", nullptr);
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(other->scope_id, scope_of("u2"));
  EXPECT_EQ(access().principal_scope, scope_of("u2"));
  EXPECT_TRUE(access().access_open);
  EXPECT_FALSE(is_live(first_user.id));
  EXPECT_EQ(stored(first_user.id)->stop_reason, StopReason::stopped_by_context_change);
  {
    // Let go before the clear below, whose announcements take it.
    std::lock_guard lock(seen_lock);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, scope_of("u1"));
    EXPECT_FALSE(seen[0].second);
  }

  // Clearing unbinds and closes access.
  ASSERT_TRUE(clear_terminal_principal(*terminal_runtime_, nullptr));
  EXPECT_FALSE(access().principal_scope);
  EXPECT_EQ(gate_error(), kPaused);
}

}  // namespace
}  // namespace corvanta::testing
