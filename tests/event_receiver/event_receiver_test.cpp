/*
 * Posts raw HTTP requests to a running event receiver and checks the status each one gets and the
 * provider events it emits. The fixture adds terminal records; envelope makes a valid event for
 * one of them, event_request turns a body into request text, and post or post_event sends it and
 * reads the reply. The tests cover validation order, size limits, normalisation, repeated IDs,
 * held events and many connections at once. The capped fixture at the end lowers the receiver's
 * limits so that a flood and its clearing fit into a short run.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "other_user.h"
#include "receiver_fixture.h"

namespace corvanta::testing {
namespace {

constexpr const char* kProviderEvent = "corvanta-terminal-provider-event";

class EventReceiverTest : public ReceiverTest {
 protected:
  // Blocking events are held only briefly here, so that "held" shows as 204.
  std::chrono::milliseconds answer_wait() const override { return std::chrono::milliseconds(200); }
};

// One request built from a valid event by `edit`, and the status it gets.
struct RequestCase {
  const char* name;
  // Returns the whole request text. The envelope is passed by reference and starts out valid, so a
  // case changes only the part it is about, or ignores the envelope and writes its own text.
  std::function<std::string(const std::string& token, Json& envelope)> build;
  int status;
};

// Sends the envelope with a correct token, so that whatever status comes back is due to the body.
std::string with_body(const std::string& token, const Json& envelope) {
  return event_request(json_compact(envelope), bearer(token));
}

// Each row breaks a valid event in one way, except the row that breaks both schema and token to
// show which is checked first. The expected codes fall into groups: 404 and 405 for the request
// line, 415 for the content type, 400 or 422 for the body's form, 401 for the token and 400 again
// for the values inside the event.
TEST_F(EventReceiverTest, RequestsGetTheStatusOfTheirFirstFailingCheck) {
  const TerminalRecord codex = add_terminal(TerminalProvider::codex);
  const TerminalRecord ended = add_terminal(TerminalProvider::codex, false);
  TerminalRecord foreign = add_terminal(TerminalProvider::codex);
  // The record is stored again under another device ID after add_terminal has set the terminal up,
  // so its token still works and only the device differs.
  foreign.device_id = "another-installation";
  put_record(foreign);

  // Wraps a change to the envelope as a build function; the token stays correct.
  auto edit = [](std::function<void(Json&)> change) {
    return [change](const std::string& token, Json& envelope) {
      change(envelope);
      return with_body(token, envelope);
    };
  };
  // For bodies that a Json value cannot express, such as cut-off or trailing text. The prepared
  // envelope is ignored.
  auto raw = [](std::function<std::string(const std::string&)> body) {
    return [body](const std::string& token, Json&) {
      return event_request(body(token), bearer(token));
    };
  };
  // Varies the headers around a valid body. With std::nullopt the header is not passed on at all,
  // which is a different case from an empty or wrong value.
  auto header = [](std::optional<std::string> authorization,
                   std::optional<std::string> type = "application/json") {
    return [authorization, type](const std::string& token, Json& envelope) {
      std::string value = authorization ? *authorization : std::string();
      // The token is known only when the case runs, so the table holds the placeholder "{token}",
      // 7 characters long, and it is replaced here. Values without the placeholder, such as
      // "Bearer not-the-token", go out as written.
      if (auto at = value.find("{token}"); at != std::string::npos) value.replace(at, 7, token);
      return event_request(json_compact(envelope),
                           authorization ? std::optional(value) : std::nullopt, type);
    };
  };

  const std::vector<RequestCase> cases = {
      {"valid", edit([](Json&) {}), 202},
      {"json suffix type", header("Bearer {token}", "application/vnd.corvanta+json; charset=utf-8"),
       202},
      {"other path",
       [](const std::string& token, Json& e) {
         // 19 is the length of "/v1/terminal-events", so the path is swapped whole and the rest of
         // the request stays valid.
         std::string r = with_body(token, e);
         return r.replace(r.find("/v1/terminal-events"), 19, "/v1/other");
       },
       404},
      {"other method",
       [](const std::string&, Json&) {
         // Carries neither token nor body, and still expects 405: the method is judged before
         // either of them.
         return std::string("GET /v1/terminal-events HTTP/1.1\r\nHost: x\r\n\r\n");
       },
       405},
      {"no content type", header("Bearer {token}", std::nullopt), 415},
      {"text content type", header("Bearer {token}", "text/plain"), 415},
      {"not json", raw([](const std::string&) { return std::string("{\"schema\":"); }), 400},
      {"trailing text", raw([](const std::string&) { return std::string("{} x"); }), 400},
      {"top-level array", raw([](const std::string&) { return std::string("[]"); }), 422},
      {"nested too deep", raw([](const std::string&) {
         // 400,000 bytes in total, well under the one-mebibyte limit, so the depth and not the
         // size is what gets refused. The 400 also differs from the 422 that a shallow top-level
         // array gets.
         return std::string(200000, '[') + std::string(200000, ']');
       }),
       400},
      {"nested deep in the event",
       edit([](Json& e) {
         // The loop wraps an empty object 130 times, giving 131 levels; with the event and the
         // envelope around them the body is 133 objects deep. Here the JSON is well formed and the
         // envelope's own members are valid, so only the depth can cause the 400.
         Json deep = Json::object();
         for (int i = 0; i < 130; ++i) deep = Json{{"a", deep}};
         e["event"]["deep"] = deep;
       }),
       400},
      {"member given twice",
       [](const std::string& token, Json& e) {
         // A Json object holds one value per key, so the second "kind" is put into the finished
         // text, at index 1, just after the opening brace.
         std::string body = json_compact(e);
         body.insert(1, "\"kind\":\"turn.completed\",");
         return event_request(body, bearer(token));
       },
       422},
      {"id missing", edit([](Json& e) { e.erase("id"); }), 422},
      {"blocking not a boolean", edit([](Json& e) { e["blocking"] = "yes"; }), 422},
      {"terminal id missing", edit([](Json& e) { e["terminal"] = Json::object(); }), 422},
      {"scope id a number", edit([](Json& e) { e["terminal"]["scopeId"] = 3; }), 422},
      {"other schema", edit([](Json& e) { e["schema"] = "corvanta.terminal-event.v2"; }), 400},
      {"schema checked before the token",
       [](const std::string&, Json& e) {
         // Schema and token are both wrong. The answer is 400 and not 401, which fixes the order
         // of the two checks.
         e["schema"] = "other";
         return event_request(json_compact(e), bearer("wrong"));
       },
       400},
      {"no authorization", header(std::nullopt), 401},
      {"wrong token", header("Bearer not-the-token"), 401},
      {"two spaces", header("Bearer  {token}"), 401},
      {"lower-case scheme", header("bearer {token}"), 401},
      {"token with a trailing space", header("Bearer {token}x"), 401},
      {"terminal without a token", edit([](Json& e) { e["terminal"]["id"] = "unknown"; }), 401},
      {"empty id", edit([](Json& e) { e["id"] = "   "; }), 400},
      {"id with a line feed", edit([](Json& e) { e["id"] = "a\nb"; }), 400},
      {"id of 201 characters", edit([](Json& e) { e["id"] = std::string(201, 'a'); }), 400},
      {"timestamp of 101 characters",
       edit([](Json& e) { e["occurredAt"] = std::string(101, '1'); }), 400},
      {"unknown kind", edit([](Json& e) { e["kind"] = "turn.paused"; }), 400},
      {"other provider", edit([](Json& e) { e["provider"] = "claude-code"; }), 400},
      {"session an array", edit([](Json& e) { e["session"] = Json::array(); }), 400},
      {"session missing", edit([](Json& e) { e.erase("session"); }), 400},
      {"session null", edit([](Json& e) { e["session"] = nullptr; }), 400},
      {"event a string", edit([](Json& e) { e["event"] = "x"; }), 400},
      {"event missing", edit([](Json& e) { e.erase("event"); }), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, because build may change it. The call needs this-> since the local
    // variable hides the method of the same name.
    Json envelope = this->envelope(codex, "turn.completed");
    EXPECT_EQ(post(c.build(token_of(codex), envelope)).status, c.status);
  }

  // Both terminals post with their own tokens. A 400 instead of 401 shows that the token was
  // accepted and the terminal itself refused, one for having ended and one for belonging to
  // another device.
  SCOPED_TRACE("terminal checks");
  EXPECT_EQ(post_event(ended, envelope(ended, "turn.completed")).status, 400);
  EXPECT_EQ(post_event(foreign, envelope(foreign, "turn.completed")).status, 400);
}

// The limit is inclusive: 1048576 bytes pass and one byte more is refused.
TEST_F(EventReceiverTest, BodiesAboveOneMebibyteAreRefusedWith413) {
  const TerminalRecord codex = add_terminal(TerminalProvider::codex);
  // Builds an event whose compact JSON is exactly `size` bytes. The length is measured with empty
  // padding first, and each 'x' then adds one byte: with a base of 400, a size of 1048576 takes
  // 1048176 of them. `size` must not be below the base, or the unsigned subtraction wraps.
  auto padded = [&](std::size_t size) {
    Json e = envelope(codex, "turn.completed");
    e["event"]["padding"] = "";
    std::size_t base = json_compact(e).size();
    e["event"]["padding"] = std::string(size - base, 'x');
    std::string body = json_compact(e);
    EXPECT_EQ(body.size(), size);
    return body;
  };
  EXPECT_EQ(post(event_request(padded(1048576), bearer(token_of(codex)))).status, 202);
  EXPECT_EQ(post(event_request(padded(1048577), bearer(token_of(codex)))).status, 413);

  // A chunked body is measured as it arrives.
  std::string body = padded(1048577);
  // There is no Content-Length here, so the receiver cannot refuse the body from its headers.
  std::string chunked =
      "POST /v1/terminal-events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token_of(codex) +
      "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 1048577 is 16 times 65536 plus 1, so this makes 16 full chunks and a last one of a single
  // byte, the byte that crosses the limit.
  for (std::size_t at = 0; at < body.size(); at += 65536) {
    std::string chunk = body.substr(at, 65536);
    char size[32];
    // Chunk sizes are written in hexadecimal without a prefix: "10000" for a full chunk and "1"
    // for the last.
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    chunked += size + chunk + "\r\n";
  }
  // A chunk of size zero ends the body; without it the request would be incomplete.
  chunked += "0\r\n\r\n";
  EXPECT_EQ(post(chunked).status, 413);
}

// What the agent posts is not passed on as it came. The terminal's identity is taken from the
// stored record, padding around values is trimmed, and members the receiver does not pass on are
// dropped.
TEST_F(EventReceiverTest, AcceptedEventsAreNormalisedFromTheRecord) {
  const TerminalRecord codex = add_terminal(TerminalProvider::codex);
  Json sent = envelope(codex, "turn.completed", "  event-1\t");
  sent["occurredAt"] = " 2024-05-01T10:00:00+00:00 ";
  sent["kind"] = " turn.completed ";
  sent["blocking"] = true;
  // The scope is false, the workspace null and the channel left out; the expected event below has
  // all three as the record holds them.
  sent["terminal"] = Json{{"id", codex.id}, {"scopeId", "forged"}, {"workspaceId", nullptr}};
  sent["session"] = Json{{"id", "s-1"}};
  // Both spellings of the transcript path must disappear, while the unrelated member "a" stays.
  sent["event"] = Json{{"transcript_path", "/x"}, {"transcriptPath", "/y"}, {"a", 1}};
  sent["extra"] = "ignored";
  ASSERT_EQ(post_event(codex, sent).status, 202);

  auto events = emitted(kProviderEvent);
  ASSERT_EQ(events.size(), 1u);
  // Comparing the full text, and not single members, also catches a member that should have been
  // dropped and a change in their order.
  EXPECT_EQ(json_compact(events[0]),
            "{\"schema\":\"corvanta.terminal-event.v1\",\"id\":\"event-1\","
            "\"occurredAt\":\"2024-05-01T10:00:00+00:00\",\"provider\":\"codex\","
            "\"kind\":\"turn.completed\",\"blocking\":false,\"terminal\":{\"id\":\"" +
                codex.id + "\",\"scopeId\":" + Json(codex.scope_id).dump() +
                ",\"channelId\":\"channel-1\",\"workspaceId\":\"workspace-1\"},"
                "\"session\":{\"id\":\"s-1\"},\"event\":{\"a\":1}}");

  // The trimmed ID is the one remembered.
  EXPECT_EQ(post_event(codex, envelope(codex, "turn.completed", "event-1")).status, 409);
}

TEST_F(EventReceiverTest, KindAndProviderAloneDecideWhetherTheAgentIsHeld) {
  struct Case {
    TerminalProvider provider;
    const char* kind;
    bool posted_blocking;
    int status;
  };
  // Every row posts the opposite of the expected outcome: false where the agent is held and true
  // where it is not. A receiver that believed the posted flag would fail each row.
  const std::vector<Case> cases = {
      {TerminalProvider::codex, "input.permission-requested", false, 204},
      {TerminalProvider::claude_code, "input.permission-requested", false, 204},
      {TerminalProvider::claude_code, "input.elicitation-requested", false, 204},
      {TerminalProvider::cursor, "input.permission-requested", true, 202},
      {TerminalProvider::kimi_code, "input.permission-requested", true, 202},
      {TerminalProvider::codex, "input.elicitation-requested", true, 202},
      {TerminalProvider::claude_code, "turn.completed", true, 202},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(provider_id(c.provider)) + " " + c.kind);
    const TerminalRecord record = add_terminal(c.provider);
    Json e = envelope(record, c.kind);
    e["blocking"] = c.posted_blocking;
    // Nobody answers, so a held event comes back as 204 once the 200 ms wait is over, and one that
    // is not held gets 202.
    EXPECT_EQ(post_event(record, e).status, c.status);
    // The emitted flag is the receiver's own decision, so it must agree with the status and not
    // with what was posted.
    EXPECT_EQ(emitted(kProviderEvent).back()["blocking"], c.status == 204);
  }
}

TEST_F(EventReceiverTest, UrlElicitationsNeverReachTheUser) {
  const TerminalRecord claude = add_terminal(TerminalProvider::claude_code);
  Json e = envelope(claude, "input.elicitation-requested");
  e["event"]["mode"] = "url";
  EXPECT_EQ(post_event(claude, e).status, 400);
  EXPECT_TRUE(emitted(kProviderEvent).empty());

  // Refused events do not enter the ring; the same ID may come again.
  e["event"]["mode"] = "form";
  // A form request from this provider would be held and end as 204, so the kind is changed to one
  // that is accepted at once. The ID stays the same: had the refusal remembered it, the answer
  // would be 409.
  e["kind"] = "input.elicitation-resolved";
  EXPECT_EQ(post_event(claude, e).status, 202);
}

TEST_F(EventReceiverTest, TheRingRemembersTheLast4096AcceptedIds) {
  const TerminalRecord cursor = add_terminal(TerminalProvider::cursor);
  // Posts 4097 events, id-0 to id-4096. The last one pushes id-0 out, which leaves id-1 to id-4096
  // remembered.
  for (int i = 0; i <= 4096; ++i) {
    ASSERT_EQ(post_event(cursor, envelope(cursor, "turn.completed", "id-" + std::to_string(i)))
                  .status,
              202)
        << i;
  }
  // The order of these two checks matters. The repeat of id-1 is refused and changes nothing,
  // whereas accepting id-0 again adds an ID and would push id-1 out.
  EXPECT_EQ(post_event(cursor, envelope(cursor, "turn.completed", "id-1")).status, 409);
  EXPECT_EQ(post_event(cursor, envelope(cursor, "turn.completed", "id-0")).status, 202);
}

TEST_F(EventReceiverTest, AnEndedSessionsTokenIsRefused) {
  const TerminalRecord codex = add_terminal(TerminalProvider::codex);
  // Read before the token is dropped, so that the request carries the value that was valid until
  // then.
  const std::string token = token_of(codex);
  host_->drop_events_token(codex.id);
  EXPECT_EQ(post(event_request(json_compact(envelope(codex, "turn.completed")), bearer(token)))
                .status,
            401);
}

TEST_F(EventReceiverTest, ManyConnectionsAreServedAtOnce) {
  const TerminalRecord cursor = add_terminal(TerminalProvider::cursor);
  // Idle connections that never finish their request do not hold up others.
  std::vector<std::unique_ptr<RawConnection>> idle;
  // Each sends a request line and then nothing more, so its request stays unfinished while the
  // others are served.
  for (int i = 0; i < 50; ++i) {
    idle.push_back(std::make_unique<RawConnection>(port_));
    idle.back()->send("POST /v1/terminal-events HTTP/1.1\r\n");
  }
  std::vector<std::unique_ptr<RawConnection>> sent;
  // All 50 are sent before the first reply is read, so they are open together. Their IDs must
  // differ, as a repeated one would get 409.
  for (int i = 0; i < 50; ++i) sent.push_back(send_event(cursor, envelope(cursor, "turn.completed")));
  for (auto& connection : sent) EXPECT_EQ(connection->read_reply().status, 202);
}

// A small cap and a short request deadline, so a flood shows within a test.
class CappedReceiverTest : public EventReceiverTest {
 protected:
  // Four connections at a time, and 1.5 seconds for a client to deliver its request. The deadline
  // is what frees a place taken by an idle client.
  ReceiverLimits limits() const override {
    ReceiverLimits small;
    small.max_connections = 4;
    small.request_read_timeout = std::chrono::milliseconds(1500);
    return small;
  }
};

// Idle connections far beyond the cap (what anyone who can reach the port
// can open) are dropped at the request deadline; hook calls made meanwhile
// wait their turn and are all answered.
TEST_F(CappedReceiverTest, AnIdleFloodAboveTheCapDoesNotStopRealHookCalls) {
  const TerminalRecord cursor = add_terminal(TerminalProvider::cursor);
  std::vector<std::unique_ptr<RawConnection>> idle;
  // Sixteen is four times the cap. Half of them send an unfinished request and half send nothing,
  // so both kinds of idle client must run into the deadline.
  for (int i = 0; i < 16; ++i) {
    idle.push_back(std::make_unique<RawConnection>(port_));
    if (i % 2 == 0) idle.back()->send("POST /v1/terminal-events HTTP/1.1\r\n");
  }
  std::vector<std::unique_ptr<RawConnection>> sent;
  // Six calls are more than the cap of four by themselves, so some have to wait even after the
  // idle connections are gone.
  for (int i = 0; i < 6; ++i) sent.push_back(send_event(cursor, envelope(cursor, "turn.completed")));
  for (auto& connection : sent) EXPECT_EQ(connection->read_reply().status, 202);
  // Every idle one was closed without an answer.
  for (auto& connection : idle) EXPECT_EQ(connection->read_reply().status, 0);
}

// Connections from another user are closed unread and take no slot, so
// they cannot crowd out the agents' own hook calls even without a deadline.
TEST_F(CappedReceiverTest, ConnectionsOfAnotherUserAreClosedAtOnce) {
  if (!OtherUser::available()) GTEST_SKIP() << "needs root to act as another user";
  const TerminalRecord cursor = add_terminal(TerminalProvider::cursor);
  // Built beforehand with a valid token, so that the user behind the connection is the only reason
  // left to refuse it.
  const std::string request = event_request(json_compact(envelope(cursor, "turn.completed")),
                                             bearer(token_of(cursor)));
  // A local copy, so that the stranger's code uses no member of the fixture.
  const std::uint16_t port = port_;
  OtherUser stranger([&] {
    // Twice the cap, held open; then one with a valid token that must get no answer.
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 8; ++i) held.push_back(std::make_unique<RawConnection>(port));
    RawConnection valid(port);
    valid.send(request);
    const int answered = valid.read_reply(std::chrono::seconds(5)).status;
    // Giving up the pointers skips their destructors, so this function does not close the eight
    // connections when it returns.
    for (auto& connection : held) (void)connection.release();
    // Turned into a result the test can compare: 0 when no reply came within five seconds, 1 when
    // any status was received.
    return answered == 0 ? 0 : 1;
  });
  EXPECT_EQ(stranger.result(std::chrono::seconds(15)), 0) << "another user's request was served";
  // The receiver's own user must still be served after the stranger's nine connections.
  auto reply = post_event(cursor, envelope(cursor, "turn.completed"));
  EXPECT_EQ(reply.status, 202);
}

}  // namespace
}  // namespace corvanta::testing
