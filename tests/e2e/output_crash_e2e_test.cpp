// Output survives the app's sudden death: an agent floods numbered lines
// while the real executable is killed with SIGKILL at random points (some
// of them while a full journal is being folded into the history), and after
// each restart the scrollback holds exactly what the agent wrote up to some
// point, at least everything a client attached to the terminal was shown.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <optional>
#include <random>

#include "signed_in_app.h"

namespace corvanta::e2e {
namespace {

constexpr int kRounds = 20;
constexpr std::size_t kLines = 400000;  // 4 MB: more than any round lets through
constexpr std::size_t kLineBytes = 10;  // "%08d" and the terminal's CR LF
constexpr std::size_t kScrollback = 1048576;
constexpr std::size_t kCheckpointOutput = 2097152;  // about where a journal fills up

// What the agent's terminal prints: its lines with LF turned into CR LF.
std::string agent_stream() {
  std::string stream;
  stream.reserve(kLines * kLineBytes);
  char line[16];
  for (std::size_t n = 0; n < kLines; ++n) {
    std::snprintf(line, sizeof line, "%08zu\r\n", n);
    stream += line;
  }
  return stream;
}

// How much of the stream the scrollback `kept` shows the agent had written,
// when it is the newest part of a prefix of the stream (at most the last
// MiB of it); nothing when it is not.
std::optional<std::size_t> prefix_length(const std::string& stream, const std::string& kept) {
  if (kept.size() < kScrollback) {
    if (stream.compare(0, kept.size(), kept) != 0) return std::nullopt;
    return kept.size();
  }
  // A full ring starts anywhere: the first whole line tells where.
  std::size_t newline = kept.find('\n');
  if (newline == std::string::npos || newline + 1 + 8 > kept.size()) return std::nullopt;
  std::size_t number = std::strtoull(kept.substr(newline + 1, 8).c_str(), nullptr, 10);
  std::size_t line_at = number * kLineBytes;
  if (line_at < newline + 1) return std::nullopt;
  std::size_t start = line_at - (newline + 1);
  if (start + kept.size() > stream.size()) return std::nullopt;
  if (stream.compare(start, kept.size(), kept) != 0) return std::nullopt;
  return start + kept.size();
}

// Where in the agent's stream what the client attached on `channel` was
// shown ends: the attach's snapshot, then every pushed chunk newer than it.
// A client that fell behind misses frames (its page catches up from a
// snapshot), so a chunk after such a gap is looked up where it stands in the
// stream. Nothing when something shown is not the stream in order.
std::optional<std::size_t> shown_end(const std::string& stream, const IpcClient& client,
                                     std::uint64_t channel, const Json& attached) {
  const std::string snapshot = base64_decode(attached.value("outputBase64", "")).value_or("");
  if (stream.compare(0, snapshot.size(), snapshot) != 0) return std::nullopt;
  std::size_t end = snapshot.size();
  std::uint64_t sequence = attached.value("sequence", std::uint64_t{0});
  for (const auto& frame : client.channel_frames()) {
    if (frame["channel"] != channel) continue;
    const Json& message = frame["message"];
    if (message.value("event", "") != "output") continue;
    const std::uint64_t next = message["data"].value("sequence", std::uint64_t{0});
    if (next <= sequence) continue;
    const std::string chunk =
        base64_decode(message["data"].value("dataBase64", "")).value_or("");
    if (next == sequence + 1) {
      if (stream.compare(end, chunk.size(), chunk) != 0) return std::nullopt;
      end += chunk.size();
    } else {
      const std::size_t at = stream.find(chunk, end);
      if (at == std::string::npos) return std::nullopt;
      end = at + chunk.size();
    }
    sequence = next;
  }
  return end;
}

AppOptions flooding_app(const std::string& home) {
  AppOptions options;
  options.home = home;
  options.env["FAKE_AGENT_QUIET"] = "1";
  options.env["FAKE_AGENT_OUTPUT_LINES"] = std::to_string(kLines);
  return options;
}

// The app running in `home`, bound to the user.
struct BoundApp {
  BoundApp(const std::string& home, const DevBackend& backend, const SignedInUser& user)
      : app(flooding_app(home)), ui(app.connect()) {
    bind_principal(*ui, backend, user);
  }
  // Ends the app at once, as a crash would.
  void kill() {
    app.signal(SIGKILL);
    ASSERT_TRUE(app.wait_exit(10s));
  }

  AppUnderTest app;
  std::unique_ptr<IpcClient> ui;
};

TEST(OutputCrashE2E, RecoveredScrollbackIsWhatTheAgentWroteAndCoversWhatWasShown) {
  const std::string stream = agent_stream();
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);

  DevBackend backend;
  SignedInUser user = backend.sign_in("ada@example.test");
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A home of its own for each round keeps the history, and so each save
    // and start-up, as small as the first.
    testing::TempDir home;

    // Half the kills land anywhere in the flood, half where the journal
    // reaches its checkpoint size and the history is being rewritten.
    std::size_t kill_at =
        round % 2 == 0
            ? std::uniform_int_distribution<std::size_t>(0, 5 * kScrollback / 2)(random)
            : kCheckpointOutput - std::uniform_int_distribution<std::size_t>(0, 32768)(random);
    std::string id;
    std::optional<std::size_t> shown;
    {
      BoundApp running(home.path(), backend, user);
      IpcClient& ui = *running.ui;
      Json record = ui.ok("terminal_create",
                          codex_input("ws-1", project_folder(home.path()), "flood"));
      id = record.value("id", "");
      // The supervisor runs from the lean helper beside the executable.
      const std::string supervisor = record["processIdentity"].value("executable", "");
      EXPECT_EQ(supervisor, testing::corvanta_executable() + "-helper");
      Json attached = ui.ok("terminal_attach", attach_args(id, 2));
      ASSERT_TRUE(ui.wait_for_output_size(2, kill_at, 30s)) << "the flood stalled";
      running.kill();
      shown = shown_end(stream, ui, 2, attached);
    }

    BoundApp restarted(home.path(), backend, user);
    Json recovered = restarted.ui->ok("terminal_attach", attach_args(id, 1));
    std::string kept = base64_decode(recovered.value("outputBase64", "")).value_or("");
    auto written = prefix_length(stream, kept);
    ASSERT_TRUE(written) << "the scrollback is not what the agent wrote (" << kept.size()
                         << " bytes)";
    ASSERT_TRUE(shown) << "a client was shown something the agent did not write";
    EXPECT_GE(*written, *shown) << "output a client was shown was lost";
    restarted.kill();
  }
}

}  // namespace
}  // namespace corvanta::e2e
