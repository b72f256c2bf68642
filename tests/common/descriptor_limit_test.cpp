// The raised descriptor limit stays with the app: children get the limit
// the app started with.
#include "common/descriptor_limit.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "common/child_process.h"
#include "test_support.h"

namespace corvanta {
namespace {

// Puts the test process's limits back, whatever the test did to them.
class SavedDescriptorLimit {
 public:
  SavedDescriptorLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
  ~SavedDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  const rlimit& saved() const { return saved_; }

 private:
  rlimit saved_{};
};

// What `ulimit -Sn` prints in a shell started through spawn_child. The
// shell asks only once spawn_child has returned: the limit is put back
// just after the child has started (see restore_descriptor_limit_of).
std::string child_soft_limit(const std::string& gate) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  ChildSpawn request;
  request.program = "sh";
  request.argv = {"sh", "-c", "read go < \"$0\"; ulimit -Sn", gate};
  request.stdout_fd = fds[1];
  auto child = spawn_child(request);
  ::close(fds[1]);
  if (child) {
    // Opening blocks until the shell opens its end.
    const int go = ::open(gate.c_str(), O_WRONLY | O_CLOEXEC);
    (void)!::write(go, "go\n", 3);
    ::close(go);
  }
  std::string out;
  char buffer[64];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (!child) return child.error();
  auto status = reap_child(*child);
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return "child failed: " + out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(DescriptorLimit, RaisedForTheAppAndPutBackForItsChildren) {
  SavedDescriptorLimit restore;
  const rlim_t hard = restore.saved().rlim_max;
  // A soft limit below the hard one, as a user's session usually has.
  const rlim_t started_with = std::min<rlim_t>(hard / 2, 1000);
  ASSERT_GT(started_with, 64u) << "hard limit too small for this test";
  rlimit lowered{started_with, hard};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  EXPECT_EQ(raise_descriptor_limit(), static_cast<long>(hard));
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, hard);

  testing::TempDir dir;
  const std::string gate = dir.file("gate");
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  EXPECT_EQ(child_soft_limit(gate), std::to_string(started_with));
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, hard) << "the app keeps its raised limit";
}

}  // namespace
}  // namespace corvanta
