// Child processes: lines from both pipes, lossy text, exit codes and signals, a deadline that
// kills the whole group, and start failures.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/child_process.h"

using namespace std::chrono_literals;
using namespace velloran::platform;

namespace {

struct Lines {
  std::vector<std::string> out, err;
  ChildProcess::LineHandler handler() {
    return [this](ChildStream s, std::string_view line) { (s == ChildStream::out ? out : err).emplace_back(line); };
  }
};

}  // namespace

TEST(ChildProcess, ReadsBothPipesAndTheExitCode) {
  Lines lines;
  // Much more on stderr than a pipe holds: the reader must drain both or the child blocks.
  const auto r = run_child({"sh", {"-c", "echo one; head -c 200000 /dev/zero | tr '\\0' 'e' >&2; echo; "
                                         "printf 'two\\r\\nthree'; exit 3"}},
                           10s, lines.handler());
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(lines.out, (std::vector<std::string>{"one", "", "two", "three"}));
  ASSERT_EQ(lines.err.size(), 1u);
  EXPECT_EQ(lines.err[0].size(), 200000u);
}

TEST(ChildProcess, DeadlineKillsTheWholeGroup) {
  const auto marker = std::filesystem::path(VELLORAN_BINARY_DIR) / ("grandchild-" + std::to_string(::getpid()));
  std::filesystem::remove(marker);
  const auto start = std::chrono::steady_clock::now();
  // The grandchild would write the marker after 1 s unless the group is killed with its parent.
  const auto r = run_child({"sh", {"-c", "(sleep 1; touch '" + marker.string() + "') & sleep 30"}}, 200ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ChildProcess, StartFailuresAndEnvironment) {
  const auto missing = run_child({"/no/such/program", {}});
  EXPECT_FALSE(missing.started);
  EXPECT_FALSE(missing.start_error.empty());
  Lines lines;
  const auto r = run_child({"sh", {"-c", "echo \"$VL_TEST_VALUE\""}, {{"VL_TEST_VALUE", "x y"}}}, 10s, lines.handler());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(lines.out, std::vector<std::string>{"x y"});
}

TEST(LossyUtf8, ReplacesOnlyBrokenBytes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},                         // cut sequence
      {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out);
}
