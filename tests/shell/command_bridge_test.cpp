// The command bridge end to end: calls, argument errors, worker pool,
// events, channels and questions to the UI.
#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "shell/command_args.h"
#include "shell_test_client.h"

namespace corvanta::testing {
namespace {

using shell::ArgReader;
using shell::CallContext;
using shell::RunMode;

// Runs a real shell for each test. Commands are added first, then `start` brings the shell up and
// fetches the credentials that every client needs to connect.
class CommandBridge : public ::testing::Test {
 protected:
  void start() {
    running.run();
    credentials = ui_credentials(running);
  }
  shell::Shell& shell() { return running.shell(); }

  RunningShell running;
  UiCredentials credentials;
};

// Replies are compared as whole values, so a missing or additional field fails a test just as a
// wrong text does.
Json error_reply(std::uint64_t id, const std::string& text) {
  return Json{{"id", id}, {"ok", false}, {"error", text}};
}

TEST_F(CommandBridge, AnswersRegisteredCommandsAndRefusesOthers) {
  // Returns its arguments unchanged, so the reply also shows what the handler was given.
  shell().add_command(shell::make_command("echo", RunMode::direct,
                                          [](const Json& args, const CallContext&) -> Result<Json> {
                                            return args;
                                          }));
  start();
  IpcClient client(running, credentials);
  EXPECT_EQ(client.call(1, "echo", {{"a", 1}}), (Json{{"id", 1}, {"ok", true}, {"result", {{"a", 1}}}}));
  EXPECT_EQ(client.call(2, "terminal_nope"), error_reply(2, "command terminal_nope not found"));

  // Frames without a readable id are dropped; one with an id is answered.
  client.send_text("not json");
  client.send(Json{{"cmd", "echo"}});
  client.send(Json{{"id", 4}});
  // The first reply to arrive belongs to id 4, which shows that the two frames before it got none.
  EXPECT_EQ(client.next(), error_reply(4, "invalid request: `cmd` must be a string"));
  // Bad frames must not cost the client its connection.
  EXPECT_EQ(client.call(5, "echo")["ok"], true);
}

// A call waits for its reply, so a frame with an id that cannot be decoded
// is answered too, and a frame deeper than the limit is refused before its
// value is copied (70,000 levels overflowed the stack in the copy).
TEST_F(CommandBridge, FramesThatCannotBeDecodedAreStillAnsweredOnce) {
  // Counts the calls that get through to the handler; none of the malformed frames may.
  std::atomic<int> handled{0};
  shell().add_command(shell::make_command("echo", RunMode::direct,
                                          [&handled](const Json& args, const CallContext&) -> Result<Json> {
                                            ++handled;
                                            return args;
                                          }));
  start();
  IpcClient client(running, credentials);
  // Builds arrays inside arrays: `nested(2)` is "[[]]".
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string frame;
    Json reply;
  };
  // The frames are raw text because a Json object cannot hold the same key twice. In the fourth
  // the id follows the deep value, so it has to be found beyond the point where decoding is
  // refused, and it is a string that must come back as one. In the fifth the frame and `args`
  // count as two levels, which with 127 arrays makes 129; the accepted call below has 126 and
  // reaches exactly 128.
  const std::vector<Case> cases = {
      {R"({"id":1,"cmd":"echo","args":{"rows":1,"rows":2}})",
       error_reply(1, "invalid args for command `echo`: duplicate field `rows`")},
      {R"({"id":2,"cmd":"echo","args":{"a":{"b":1,"b":1}}})",
       error_reply(2, "invalid args for command `echo`: duplicate field `b`")},
      {R"({"id":3,"cmd":"echo","cmd":"echo","args":{}})",
       error_reply(3, "invalid request: duplicate field `cmd`")},
      {R"({"cmd":"echo","args":)" + nested(70000) + R"(,"id":"four"})",
       Json{{"id", "four"}, {"ok", false},
            {"error", "invalid args for command `echo`: nesting deeper than 128 levels"}}},
      {R"({"id":5,"cmd":"echo","args":{"a":)" + nested(127) + "}}",
       error_reply(5, "invalid args for command `echo`: nesting deeper than 128 levels")},
  };
  // Each reply is read before the next frame goes out, so a second answer to one frame would show
  // up as a mismatch in the following case. The failure text is cut to 80 characters because one
  // frame has 140,000 brackets.
  for (const auto& c : cases) {
    client.send_text(c.frame);
    EXPECT_EQ(client.next(), c.reply) << c.frame.substr(0, 80);
  }
  EXPECT_EQ(handled, 0);
  // 128 levels, the frame included, are still a call; the next reply is its own.
  Json deepest = client.call(6, "echo", Json::parse(R"({"a":)" + nested(126) + "}"));
  EXPECT_EQ(deepest["ok"], true);
  EXPECT_EQ(handled, 1);
}

TEST_F(CommandBridge, ArgumentErrorsStopTheCallBeforeTheHandler) {
  std::atomic<int> handled{0};
  struct Resize {
    std::string terminal_id;
    std::uint16_t rows, cols;
    std::string mode;
  };
  // The command comes in two halves: the first function turns the arguments into a `Resize`, and
  // the second runs only if that worked. The handler can therefore rely on values that are present
  // and in range.
  shell().add_command(shell::make_command(
      "terminal_resize", RunMode::blocking,
      shell::with_args(
          [](const ArgReader& args) {
            // Braced initialisation reads the arguments from left to right, in the order of the
            // fields.
            return Resize{args.string("terminalId"), args.u16("rows"), args.u16("cols"),
                          args.one_of("mode", {"fit", "fixed"})};
          },
          [&handled](Resize, const CallContext&) -> Result<Json> {
            ++handled;
            return Json();
          })));
  start();
  IpcClient client(running, credentials);
  // Each case below except the array starts from these arguments and spoils a single one, so the
  // error has one possible cause.
  const Json valid = {{"terminalId", "t1"}, {"rows", 24}, {"cols", 80}, {"mode", "fit"}};
  auto with = [&](const char* key, Json value) {
    Json args = valid;
    args[key] = std::move(value);
    return args;
  };
  Json missing = valid;
  missing.erase("terminalId");
  const std::string prefix = "invalid args `";
  struct Case {
    Json args;
    std::string error;
  };
  // A u16 ends at 65535, so 70000 and -1 must be refused and not wrapped; 70000 would otherwise
  // become 4464 rows. The text "24" is not converted to a number. When `args` is not a map at all,
  // the message names no argument.
  const Case cases[] = {
      {with("rows", 70000),
       "invalid args `rows` for command `terminal_resize`: invalid value: integer `70000`, expected u16"},
      {with("cols", -1),
       "invalid args `cols` for command `terminal_resize`: invalid value: integer `-1`, expected u16"},
      {with("rows", "24"),
       "invalid args `rows` for command `terminal_resize`: invalid type: string \"24\", expected u16"},
      {missing, "invalid args `terminalId` for command `terminal_resize`: missing field `terminalId`"},
      {with("mode", "sideways"),
       "invalid args `mode` for command `terminal_resize`: unknown variant `sideways`, expected one "
       "of `fit`, `fixed`"},
      {Json::array(),
       "invalid args for command `terminal_resize`: invalid type: sequence, expected a map"},
  };
  std::uint64_t id = 1;
  for (const auto& c : cases) {
    // Each case has its own id, so a reply left over from an earlier case could not pass for this
    // one.
    EXPECT_EQ(client.call(id, "terminal_resize", c.args), error_reply(id, c.error));
    ++id;
  }
  EXPECT_EQ(handled.load(), 0);
  // The untouched arguments get through, which shows that the count of zero came from the refusals
  // and not from a handler that cannot be reached.
  EXPECT_EQ(client.call(id, "terminal_resize", valid)["ok"], true);
  EXPECT_EQ(handled.load(), 1);
}

TEST_F(CommandBridge, BlockingCommandsRunSideBySideOnThePool) {
  // Counts the handlers that have started. It only grows, so the first one to see 2 cannot make
  // the other miss it.
  std::atomic<int> arrived{0};
  shell().add_command(shell::make_command(
      "slow", RunMode::blocking, [&](const Json&, const CallContext&) -> Result<Json> {
        ++arrived;
        // Each call waits for the other; run one after the other, both time out.
        return Json(wait_until([&] { return arrived.load() >= 2; }, std::chrono::seconds(5)));
      }));
  start();
  IpcClient client(running, credentials);
  // Sent without waiting for the reply, since both calls must be under way at once.
  client.send(Json{{"id", 1}, {"cmd", "slow"}});
  client.send(Json{{"id", 2}, {"cmd", "slow"}});
  // The two may finish in either order, so only the results are checked and not the ids.
  EXPECT_EQ(client.next()["result"], true);
  EXPECT_EQ(client.next()["result"], true);
}

TEST_F(CommandBridge, AThrowingWorkerAnswersWithTheRegistrantsText) {
  // Both commands fail in the same way, so the difference between the replies comes from
  // `worker_failed` alone.
  auto boom = [](const Json&, const CallContext&) -> Result<Json> {
    throw std::runtime_error("boom");
  };
  shell().add_command(shell::make_command("terminal_list", RunMode::blocking, boom));
  auto principal = shell::make_command("terminal_bind_principal", RunMode::blocking, boom);
  // Set on the command before it is registered. It receives the text of the exception and returns
  // the whole error; a command without its own gets the general wording seen in the first reply.
  principal.worker_failed = [](std::string_view what) {
    return "terminal principal transition task failed: " + std::string(what);
  };
  shell().add_command(principal);
  start();
  IpcClient client(running, credentials);
  // The exception becomes an ordinary error reply, and the second call shows that the shell goes
  // on serving after it.
  EXPECT_EQ(client.call(1, "terminal_list"), error_reply(1, "terminal worker task failed: boom"));
  EXPECT_EQ(client.call(2, "terminal_bind_principal"),
            error_reply(2, "terminal principal transition task failed: boom"));
}

TEST_F(CommandBridge, EventsReachEveryClient) {
  start();
  IpcClient first(running, credentials);
  IpcClient second(running, credentials);
  // A call on each connection proves both are registered.
  first.call(1, "shell:store_get", {{"key", "x"}});
  second.call(1, "shell:store_get", {{"key", "x"}});
  shell().emit("corvanta-terminal-changed", Json{{"id", "t1"}});
  // An event carries a name and a payload but no id, which is how a client tells it from a reply.
  const Json expected = {{"event", "corvanta-terminal-changed"}, {"payload", {{"id", "t1"}}}};
  EXPECT_EQ(first.next(), expected);
  EXPECT_EQ(second.next(), expected);
}

// Registers a "terminal_attach" that keeps the channel it is given in `kept`.
void add_channel_keeper(shell::Shell& host, std::mutex& mutex, std::optional<shell::Channel>& kept) {
  // The handler keeps references to `mutex` and `kept`, so both must outlive its last call. It
  // runs on the worker pool while the test reads `kept` on its own thread, hence the lock. A later
  // attach replaces the channel kept before.
  host.add_command(shell::make_command(
      "terminal_attach", RunMode::blocking,
      shell::with_args([](const ArgReader& args) { return args.channel("onEvent"); },
                       [&](shell::Channel channel, const CallContext&) -> Result<Json> {
                         std::lock_guard lock(mutex);
                         kept = channel;
                         return Json();
                       })));
}

TEST_F(CommandBridge, AChannelPushFailsOnceItsClientHasGone) {
  std::mutex mutex;
  std::optional<shell::Channel> kept;
  add_channel_keeper(shell(), mutex, kept);
  start();
  IpcClient client(running, credentials);
  // A channel is passed as an object with the key `__channel` and a number chosen by the client.
  // The bare 7 in the next call is refused, so the handler does not run and the first channel
  // stays in `kept`.
  EXPECT_EQ(client.call(1, "terminal_attach", {{"onEvent", {{"__channel", 7}}}})["ok"], true);
  EXPECT_EQ(client.call(2, "terminal_attach", {{"onEvent", 7}}),
            error_reply(2, "invalid args `onEvent` for command `terminal_attach`: invalid type: "
                           "integer `7`, expected a channel"));
  // Held to the end of the test, so no further attach may be sent from here on: its handler would
  // wait for this lock.
  std::lock_guard lock(mutex);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->push(Json{{"output", "hi"}}));
  // The message arrives wrapped together with the client's own channel number, which lets one
  // connection carry several channels.
  EXPECT_EQ(client.next(), (Json{{"channel", 7}, {"message", {{"output", "hi"}}}}));
  client.close();
  // The shell learns of the closed connection a little later, so the first pushes may still
  // succeed. The test repeats them until one is refused.
  EXPECT_TRUE(wait_until([&] { return !kept->push(Json{{"output", "late"}}); }));
}

// A page that stops reading while a terminal floods is neither cut off nor
// queued for without end: above a watermark its output frames are dropped,
// every other frame still arrives, and the newest chunk comes last so the
// page sees the gap and catches up from the snapshot.
TEST_F(CommandBridge, AClientBehindAFloodMissesOutputButNothingElse) {
  std::mutex mutex;
  std::optional<shell::Channel> kept;
  add_channel_keeper(shell(), mutex, kept);
  shell().add_command(shell::make_command("echo", RunMode::direct,
                                          [](const Json& args, const CallContext&) -> Result<Json> {
                                            return args;
                                          }));
  start();
  // This client makes one call and then reads nothing until the flood is over. The other one shows
  // that its backlog does not hold up the rest.
  IpcClient slow(running, credentials);
  IpcClient other(running, credentials);
  ASSERT_EQ(slow.call(1, "terminal_attach", {{"onEvent", {{"__channel", 3}}}})["ok"], true);
  // Copied out under the lock, so the flood can push without holding it.
  const shell::Channel channel = [&] {
    std::lock_guard lock(mutex);
    return *kept;
  }();

  // 96 MB, more than the queue that once cut a page off, and not one read.
  const std::string chunk(48 * 1024, 'x');
  // 2048 chunks of 48 KiB make 96 MiB, four times the backlog allowed at the end.
  constexpr std::uint64_t chunks = 2048;
  for (std::uint64_t sequence = 1; sequence <= chunks; ++sequence) {
    const Json output = {{"event", "output"}, {"data", {{"sequence", sequence}, {"text", chunk}}}};
    // Stays true even for output that is dropped, as the gap found later shows. The caller is
    // therefore not told about a loss and must not take the result as proof of delivery.
    ASSERT_TRUE(channel.push_output(output));
    // By now 48 MiB have been pushed, well above the watermark. The exit goes through `push` and
    // not `push_output`, so it has to be queued although output is being dropped.
    if (sequence == chunks / 2) {
      EXPECT_TRUE(channel.push(Json{{"event", "exited"}}));
      EXPECT_EQ(other.call(1, "echo", {{"a", 1}})["ok"], true);
    }
  }
  EXPECT_EQ(other.call(2, "echo", {{"a", 2}})["ok"], true);

  // Reading again: a bounded backlog, the exit, then the newest chunk.
  std::size_t bytes = 0;
  std::uint64_t last = 0;
  bool gap = false;
  bool exited = false;
  // Ends only when both the exit and the newest chunk have arrived, whatever was left out in
  // between.
  while (last != chunks || !exited) {
    const Json frame = slow.next();
    ASSERT_EQ(frame["channel"], 3);
    bytes += json_compact(frame).size();
    const Json& message = frame["message"];
    if (message["event"] == "exited") {
      exited = true;
      continue;
    }
    const std::uint64_t sequence = message["data"]["sequence"];
    // Chunks may be missing, but the ones that arrive keep their order and none comes twice.
    ASSERT_GT(sequence, last);
    // Sequence 12 after 11 is no gap, while 2048 after 11 is one. Once found, the gap stays
    // recorded.
    gap = gap || sequence != last + 1;
    last = sequence;
  }
  // Without a gap the flood would not have reached the watermark, and the limit below would prove
  // nothing.
  EXPECT_TRUE(gap);
  // The watermark plus what the kernel's socket buffers hold.
  EXPECT_LT(bytes, std::size_t{24} * 1024 * 1024);
  // The reply is the very next frame, so nothing was queued behind the newest chunk and the
  // connection still works both ways.
  EXPECT_EQ(slow.call(2, "echo", {{"a", 3}}), (Json{{"id", 2}, {"ok", true}, {"result", {{"a", 3}}}}));
}

TEST_F(CommandBridge, QuestionsGoToTheUiAndComeBackAnswered) {
  // A direct command that asks the UI from inside its own handler. It reports only whether an
  // answer came.
  shell().add_command(shell::make_command(
      "ask_here", RunMode::direct, [this](const Json&, const CallContext&) -> Result<Json> {
        return Json(shell().ask_ui(Json{{"kind", "confirm"}}).has_value());
      }));
  start();
  // Nobody to ask.
  EXPECT_EQ(shell().ask_ui(Json{{"kind", "confirm"}}), std::nullopt);

  IpcClient client(running, credentials);
  // The main thread never waits on itself.
  EXPECT_EQ(client.call(1, "ask_here")["result"], false);

  const Json question = {{"kind", "confirm"},
                         {"title", "Stop terminals and quit?"},
                         {"message", "text"},
                         {"buttons", {"Stop and quit", "Cancel"}}};
  // `ask_ui` blocks until it is answered, so it runs on a thread of its own while the test plays
  // the part of the UI.
  auto answer = std::async(std::launch::async, [&] { return shell().ask_ui(question); });
  Json asked = client.next();
  // The shell adds this number to the question. The client sends it back as `response`, which ties
  // the answer to the caller that waits for it.
  ASSERT_TRUE(asked["request"].is_number_unsigned()) << asked;
  EXPECT_EQ(asked["kind"], "confirm");
  EXPECT_EQ(asked["title"], "Stop terminals and quit?");
  EXPECT_EQ(asked["buttons"], question["buttons"]);
  client.send(Json{{"response", asked["request"]}, {"result", "Cancel"}});
  EXPECT_EQ(answer.get(), Json("Cancel"));

  // The client leaves without answering.
  auto unanswered = std::async(std::launch::async, [&] { return shell().ask_ui(question); });
  // Reading the question first makes sure it was delivered, so that closing the connection
  // abandons a question already asked. The waiting caller must then be released with no answer.
  client.next();
  client.close();
  EXPECT_EQ(unanswered.get(), std::nullopt);
}

}  // namespace
}  // namespace corvanta::testing
