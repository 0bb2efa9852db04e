// Child processes: lines from both pipes, lossy text, exit codes and signals, a deadline that
// kills the whole group, start failures, and children that end with the program.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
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

namespace {

// The live processes (not zombies) of process group `group`.
std::vector<pid_t> members_of_group(pid_t group) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %ld %ld", &state, &parent, &pgrp) == 3 && pgrp == group &&
        state != 'Z')
      found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

}  // namespace

// A child that ends with this process looks like any other from here: its output, its exit code
// or signal, its folder, its start failures, a deadline that ends its whole group.
TEST(ChildProcess, ChildThatEndsWithItsParentLooksLikeAnyOther) {
  const auto folder = std::filesystem::temp_directory_path();
  struct Case {
    const char* name;
    std::string script;
    std::optional<int> exit_code, signal;
    std::vector<std::string> out;
  } cases[] = {
      {"output and exit code", "echo one; echo two >&2; exit 3", 3, std::nullopt, {"one"}},
      {"ended by a signal", "kill -TERM $$", std::nullopt, SIGTERM, {}},
      {"its folder", "pwd", 0, std::nullopt, {folder.string()}},
  };
  for (const auto& c : cases) {
    Lines lines;
    ChildCommand command{"sh", {"-c", c.script}};
    command.working_dir = folder.string();
    command.ends_with_parent = true;
    const auto r = run_child(command, 10s, lines.handler());
    EXPECT_TRUE(r.started) << c.name;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(r.signal, c.signal) << c.name;
    EXPECT_EQ(lines.out, c.out) << c.name;
  }
  ChildCommand missing{"/no/such/program", {}};
  missing.ends_with_parent = true;
  EXPECT_FALSE(run_child(missing).started);
  ChildCommand nowhere{"sh", {"-c", "exit 0"}};
  nowhere.ends_with_parent = true;
  nowhere.working_dir = "/no/such/folder";
  const auto r = run_child(nowhere);
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.start_error, std::strerror(ENOENT));

  // What waits beside the child in its group is gone with it.
  {
    std::string error;
    ChildCommand quick{"sh", {"-c", "exit 0"}};
    quick.ends_with_parent = true;
    auto child = ChildProcess::spawn(quick, error);
    ASSERT_TRUE(child) << error;
    const pid_t group = child->pid();
    EXPECT_EQ(child->wait(std::chrono::steady_clock::now() + 10s).exit_code, 0);
    EXPECT_EQ(members_of_group(group), std::vector<pid_t>{});
  }

  const auto marker = std::filesystem::path(VELLORAN_BINARY_DIR) / ("guarded-grandchild-" + std::to_string(::getpid()));
  std::filesystem::remove(marker);
  ChildCommand slow{"sh", {"-c", "(sleep 1; touch '" + marker.string() + "') & sleep 30"}};
  slow.ends_with_parent = true;
  EXPECT_TRUE(run_child(slow, 200ms).timed_out);
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

namespace {

// True once `pid` has ended (gone, or a zombie its new parent has not reaped yet).
bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
}

bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ended(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace

// A program killed with SIGKILL takes the children it marked along, and their children too: the
// engine's ffmpeg never runs on as an orphan. That holds whichever thread started them and
// whether or not that thread still runs.
TEST(ChildProcess, ChildrenEndWithAProgramKilledOutright) {
  const auto pids_file = std::filesystem::path(VELLORAN_BINARY_DIR) / ("guarded-pids-" + std::to_string(::getpid()));
  std::filesystem::remove(pids_file);
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    std::optional<ChildProcess> child;
    std::thread starter([&] {
      ChildCommand c{"sh", {"-c", "sleep 60 & echo \"$$ $!\" > '" + pids_file.string() + ".new'; mv '" +
                                     pids_file.string() + ".new' '" + pids_file.string() + "'; exec sleep 60"}};
      c.ends_with_parent = true;
      std::string error;
      child = ChildProcess::spawn(c, error);
    });
    starter.join();  // the thread that started it is gone
    for (;;) ::pause();
  }
  pid_t shell = 0, grandchild = 0;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!(std::ifstream(pids_file) >> shell >> grandchild) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_GT(grandchild, 0) << "the child did not start";
  // Its starting thread has ended and the child runs on.
  EXPECT_FALSE(ends_within(shell, 300ms));
  EXPECT_FALSE(ended(grandchild));

  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  EXPECT_TRUE(ends_within(shell, 5s)) << "the child outlived its program";
  EXPECT_TRUE(ends_within(grandchild, 5s)) << "the child's own child outlived the program";
  if (!ended(grandchild)) ::kill(grandchild, SIGKILL);
  if (!ended(shell)) ::kill(shell, SIGKILL);
  std::filesystem::remove(pids_file);
}
