/*
 * Checks the supervisor's launch contract, the one-line handshake reader and the calls that drive
 * the link, without starting a supervisor. A launch built by valid_launch is changed by a test and
 * passed through the contract check, the JSON writer, the base64url encoder or the strict parser.
 * The handshake tests, and the one for authorization and release, use a connected socket pair: the
 * test or the call under test writes on one end, and read_handshake_line takes lines from the
 * other. Errors are compared by their text, so rewording a message breaks these tests.
 */
#include "terminals/watchdog/supervisor_launch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "common/base64.h"
#include "common/unique_fd.h"
#include "test_support.h"
#include "terminals/watchdog/handshake_line.h"
#include "terminals/watchdog/supervisor_link.h"

namespace corvanta {
namespace {

// A launch that meets every contract rule, so a case that changes one field fails for that field
// alone. The empty last argument is deliberate: empty arguments are valid and must survive the
// round trip.
SupervisorLaunch valid_launch() {
  SupervisorLaunch launch;
  launch.terminal_id = "0b0d3a4e-7f0c-4a51-9d55-1c3f0e6f2a10";
  launch.scope_id = R"(["https://corvanta.example","user-1"])";
  launch.run_nonce = "5f1d2a9c-3b7e-4c11-8e0f-6a2d9b4c7e31";
  launch.program = "/bin/sh";
  launch.args = {"-c", "exit 0", ""};
  return launch;
}

TEST(SupervisorLaunch, WritesSnakeCaseKeysInOrder) {
  SupervisorLaunch launch = valid_launch();
  launch.args = {"-c", "exit 0"};
  // The whole text is compared, so key order and the absence of spaces count. The scope is JSON
  // text kept as a string, which is why its quotes appear escaped.
  EXPECT_EQ(json_compact(supervisor_launch_to_json(launch)),
            R"({"version":1,"terminal_id":"0b0d3a4e-7f0c-4a51-9d55-1c3f0e6f2a10",)"
            R"("scope_id":"[\"https://corvanta.example\",\"user-1\"]",)"
            R"("run_nonce":"5f1d2a9c-3b7e-4c11-8e0f-6a2d9b4c7e31","program":"/bin/sh",)"
            R"("args":["-c","exit 0"]})");
}

TEST(SupervisorLaunch, ContractRules) {
  struct Case {
    const char* name;
    std::function<void(SupervisorLaunch&)> change;
    bool valid;
  };
  // Limits are inclusive: 1024 bytes of scope, 256 arguments and 16384 bytes in one argument pass,
  // and one more fails. Strings holding a NUL are built with an explicit length, because
  // construction from the literal alone would stop at the NUL.
  const Case cases[] = {
      {"as built", [](auto&) {}, true},
      {"version 2", [](auto& l) { l.version = 2; }, false},
      {"version 0", [](auto& l) { l.version = 0; }, false},
      {"terminal id not a UUID", [](auto& l) { l.terminal_id = "terminal-1"; }, false},
      {"terminal id in upper case", [](auto& l) { l.terminal_id = "0B0D3A4E-7F0C-4A51-9D55-1C3F0E6F2A10"; }, true},
      {"empty scope", [](auto& l) { l.scope_id.clear(); }, false},
      {"1024-byte scope", [](auto& l) { l.scope_id = std::string(1024, 's'); }, true},
      {"1025-byte scope", [](auto& l) { l.scope_id = std::string(1025, 's'); }, false},
      {"NUL in scope", [](auto& l) { l.scope_id = std::string("a\0b", 3); }, false},
      {"empty nonce", [](auto& l) { l.run_nonce.clear(); }, false},
      {"nonce with LF", [](auto& l) { l.run_nonce = "a\nb"; }, false},
      {"201-byte nonce", [](auto& l) { l.run_nonce = std::string(201, 'n'); }, false},
      {"empty program", [](auto& l) { l.program.clear(); }, false},
      {"16385-byte program", [](auto& l) { l.program = std::string(16385, 'p'); }, false},
      {"NUL in program", [](auto& l) { l.program = std::string("sh\0", 3); }, false},
      {"256 args", [](auto& l) { l.args.assign(256, "a"); }, true},
      {"257 args", [](auto& l) { l.args.assign(257, "a"); }, false},
      {"16384-byte arg", [](auto& l) { l.args = {std::string(16384, 'a')}; }, true},
      {"16385-byte arg", [](auto& l) { l.args = {std::string(16385, 'a')}; }, false},
      {"NUL in arg", [](auto& l) { l.args = {std::string("a\0", 2)}; }, false},
  };
  for (const auto& c : cases) {
    SupervisorLaunch launch = valid_launch();
    c.change(launch);
    auto checked = check_supervisor_launch(launch);
    EXPECT_EQ(checked.ok(), c.valid) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error(), "terminal supervisor launch contract was invalid");
    }
    // The encoder must apply the same contract and give the same error, so an invalid launch is
    // refused before it becomes a command-line argument.
    auto encoded = encode_supervisor_launch(launch);
    EXPECT_EQ(encoded.ok(), c.valid) << c.name;
    if (!encoded) {
      EXPECT_EQ(encoded.error(), "terminal supervisor launch contract was invalid") << c.name;
    }
  }
}

TEST(SupervisorLaunch, EncodingRoundTripsThroughTheParser) {
  SupervisorLaunch launch = valid_launch();
  auto encoded = encode_supervisor_launch(launch);
  ASSERT_TRUE(encoded) << encoded.error();
  // The URL-safe alphabet has no plus or slash, and the padding is left off too.
  EXPECT_EQ(encoded->find_first_of("+/="), std::string::npos);
  auto decoded = base64url_decode(*encoded);
  ASSERT_TRUE(decoded);
  auto parsed = parse_supervisor_launch(*decoded);
  ASSERT_TRUE(parsed) << parsed.error();
  // Equality covers all fields, the empty last argument included.
  EXPECT_EQ(*parsed, launch);
}

TEST(SupervisorLaunch, EncodingRefusesOversizeAndNonUtf8Text) {
  SupervisorLaunch launch = valid_launch();
  launch.args.assign(5, std::string(16000, 'a'));  // valid entries, 80 kB in all
  auto large = encode_supervisor_launch(launch);
  ASSERT_FALSE(large);
  // Five arguments of 16000 bytes each pass the contract's own limits, so this separate message
  // shows that the total of 80000 bytes is checked as well.
  EXPECT_EQ(large.error(), "terminal launch exceeded its supervisor limit");

  launch = valid_launch();
  // The byte 0xff occurs nowhere in UTF-8, so JSON cannot carry it. Only the start of the message
  // is compared below, since the detail after the colon varies.
  launch.program = "/bin/\xff";
  auto not_text = encode_supervisor_launch(launch);
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().rfind("could not encode terminal launch: ", 0), 0u) << not_text.error();
}

TEST(SupervisorLaunch, ParsingIsStrictAboutShapeButIgnoresUnknownKeys) {
  // The keys after the version, without braces or a leading comma; each case adds its own start
  // and end.
  const std::string tail =
      R"("terminal_id":"0b0d3a4e-7f0c-4a51-9d55-1c3f0e6f2a10","scope_id":"s","run_nonce":"n",)"
      R"("program":"/bin/sh","args":[])";
  auto with_unknown = parse_supervisor_launch(R"({"version":1,"extra":{"x":1},)" + tail + "}");
  ASSERT_TRUE(with_unknown) << with_unknown.error();
  EXPECT_EQ(with_unknown->program, "/bin/sh");

  // In order: a repeated key, a missing version, a version out of range, a version given as a
  // string, text after the object, an argument that is not a string, and an array in place of the
  // object. All give one message, so the failing text is printed instead.
  const std::string malformed[] = {
      R"({"version":1,"version":1,)" + tail + "}",
      R"({)" + tail + "}",
      R"({"version":256,)" + tail + "}",
      R"({"version":"1",)" + tail + "}",
      R"({"version":1,)" + tail + "} x",
      R"({"version":1,"terminal_id":"0b0d3a4e-7f0c-4a51-9d55-1c3f0e6f2a10","scope_id":"s",)"
      R"("run_nonce":"n","program":"/bin/sh","args":[1]})",
      "[]",
  };
  for (const auto& text : malformed) {
    auto parsed = parse_supervisor_launch(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), "terminal supervisor launch was malformed");
  }
}

// A connected pair of stream sockets; the test writes on one end.
struct SocketPair {
  // EXPECT is used because a googletest ASSERT returns from its function, which a constructor does
  // not allow.
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    reader.reset(fds[0]);
    writer.reset(fds[1]);
  }
  // One write has to take all the bytes. A failed ASSERT leaves only this method, so the calling
  // test goes on.
  void send(const std::string& bytes) { ASSERT_EQ(::write(writer.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  UniqueFd reader;
  UniqueFd writer;
};

TEST(HandshakeLine, ReadsOneLineAndLeavesTheRest) {
  SocketPair pair;
  // 512 bytes before the LF is the longest line accepted. Both lines are already waiting at the
  // first read, so a reader that took bytes past the LF would lose the start of the second.
  pair.send(std::string(512, 'a') + "\nSTART x\n");
  auto first = read_handshake_line(pair.reader.get());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, std::string(512, 'a'));
  auto second = read_handshake_line(pair.reader.get());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, "START x");
}

TEST(HandshakeLine, Failures) {
  struct Case {
    std::string bytes;
    bool close_after;
    const char* message;
  };
  // 513 bytes is one over the limit. In the unfinished lines the writer is closed, so the reader
  // meets the end of the stream. In the last case 0xc3 opens a two-byte sequence that 0x28 cannot
  // continue.
  const Case cases[] = {
      {std::string(513, 'a') + "\n", false, "terminal supervisor handshake was incomplete or too large"},
      {"READY abc", true, "terminal supervisor handshake was incomplete or too large"},
      {"", true, "terminal supervisor handshake was incomplete or too large"},
      {"READY \xc3\x28\n", false, "terminal supervisor sent invalid text"},
  };
  for (const auto& c : cases) {
    SocketPair pair;
    if (!c.bytes.empty()) pair.send(c.bytes);
    if (c.close_after) pair.writer.reset();
    auto line = read_handshake_line(pair.reader.get());
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error(), c.message);
  }
}

TEST(HandshakeLine, ReadErrorCarriesTheSystemText) {
  SocketPair pair;
  // 20,000 microseconds, or 20 ms. Nothing is written and the writer stays open, so only this
  // timeout can end the read; Linux reports it as EAGAIN, number 11.
  timeval short_wait{0, 20'000};
  ASSERT_EQ(::setsockopt(pair.reader.get(), SOL_SOCKET, SO_RCVTIMEO, &short_wait, sizeof short_wait), 0);
  auto line = read_handshake_line(pair.reader.get());
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error(),
            "could not read terminal supervisor handshake: Resource temporarily unavailable (os error 11)");
}

TEST(SupervisorLink, AuthorizationWritesStartAndChecksTheNonce) {
  SocketPair pair;
  // An LF in the nonce would split the START line in two. The first line read below is "START
  // n-1", which shows that the refused call wrote nothing.
  auto refused = authorize_provider_launch(pair.writer.get(), "bad\nnonce");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "terminal supervisor nonce was invalid");
  ASSERT_TRUE(authorize_provider_launch(pair.writer.get(), "n-1"));
  release_supervisor(pair.writer.get());
  release_supervisor(-1);  // no lease: nothing to do
  auto start = read_handshake_line(pair.reader.get());
  ASSERT_TRUE(start);
  EXPECT_EQ(*start, "START n-1");
  auto done = read_handshake_line(pair.reader.get());
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, "DONE");

  // With the reader gone the write must come back as an error; a SIGPIPE left at its default
  // action would end the test program.
  pair.reader.reset();
  auto broken = authorize_provider_launch(pair.writer.get(), "n-1");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind("could not authorize the terminal provider launch: ", 0), 0u);
}

TEST(SupervisorLink, ListenerIsLoopbackAndCommandHasFourArguments) {
  auto listener = open_supervisor_listener();
  ASSERT_TRUE(listener) << listener.error();
  EXPECT_EQ(listener->address.rfind("127.0.0.1:", 0), 0u);
  // Port 0 only asks the kernel to choose a port. The address has to name the chosen one, because
  // the supervisor is told to connect to it.
  EXPECT_NE(listener->address, "127.0.0.1:0");
  auto executable = supervisor_executable();
  ASSERT_TRUE(executable) << executable.error();
  EXPECT_EQ(executable->front(), '/');
  EXPECT_EQ(supervisor_command("/x/corvanta", listener->address, "e30", "n"),
            (std::vector<std::string>{"/x/corvanta", "--terminal-supervisor", listener->address, "e30", "n"}));
}

// The supervisor runs from the helper beside the executable only when the
// helper is an executable file there; otherwise from the executable itself.
TEST(SupervisorLink, HelperBesideTheExecutableRunsWhenItIsThere) {
  testing::TempDir dir;
  const std::string executable = dir.file("corvanta");
  const std::string helper = dir.file(std::string(kHelperExecutableName));
  EXPECT_EQ(helper_beside(executable), executable);  // no helper

  testing::write_file(helper, "#!/bin/sh\n");
  // The mode is set explicitly, so the result does not depend on the umask.
  ASSERT_EQ(::chmod(helper.c_str(), 0644), 0);
  EXPECT_EQ(helper_beside(executable), executable);  // not executable

  ASSERT_EQ(::chmod(helper.c_str(), 0755), 0);
  EXPECT_EQ(helper_beside(executable), helper);

  // A directory with mode 0755 passes a plain test for execute permission, so the helper must also
  // be checked for being a file.
  ASSERT_EQ(::unlink(helper.c_str()), 0);
  ASSERT_EQ(::mkdir(helper.c_str(), 0755), 0);
  EXPECT_EQ(helper_beside(executable), executable);  // a directory
}

}  // namespace
}  // namespace corvanta
