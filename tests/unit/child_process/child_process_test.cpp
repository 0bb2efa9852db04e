// Child processes: lines from both pipes, lossy text, exit codes and signals, a deadline that
// kills the whole group, start failures, and children that end with the program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "platform/process_table.h"
#include "support/processes.h"

using namespace std::chrono_literals;
using namespace velloran::platform;
using velloran::testing::descriptors_of;
using velloran::testing::members_of_group;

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
    // The guard sees the child's end and goes after it: a moment later on a busy machine.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!members_of_group(group).empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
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

TEST(ProcessStat, ReadsTheFieldsAfterAnyName) {
  struct Case {
    const char* line;
    std::optional<char> state;
    pid_t parent, group;
  } cases[] = {
      {"42 (sleep) S 1 42 42 0 -1 4194304", 'S', 1, 42},
      {"42 (a b) c) R 7 9 9", 'R', 7, 9},         // a name with a blank and ") "
      {"42 ((sd-pam)) Z 3 3", 'Z', 3, 3},
      {"42 ()) D 5 6\n", 'D', 5, 6},
      {"42 (x) S", std::nullopt, 0, 0},            // cut after the state
      {"42 (x) S one 2", std::nullopt, 0, 0},
      {"42 x S 1 2", std::nullopt, 0, 0},          // no name
      {"", std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    const auto stat = parse_process_stat(c.line);
    ASSERT_EQ(stat.has_value(), c.state.has_value()) << c.line;
    if (!stat) continue;
    EXPECT_EQ(stat->state, *c.state) << c.line;
    EXPECT_EQ(stat->parent, c.parent) << c.line;
    EXPECT_EQ(stat->group, c.group) << c.line;
  }
  const auto own = read_process_stat(::getpid());
  ASSERT_TRUE(own);
  EXPECT_EQ(own->parent, ::getppid());
  EXPECT_EQ(own->group, ::getpgrp());
}

namespace {

std::vector<int> numbers(const std::map<int, std::string>& descriptors) {
  std::vector<int> out;
  for (const auto& [fd, what] : descriptors) out.push_back(fd);
  return out;
}

// Waits until `pid` runs the program named `comm` (past the guard's exec) and sleeps there: the
// loader, which opens the program's libraries, is done.
bool runs(pid_t pid, const std::string& comm) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    const auto stat = read_process_stat(pid);
    if (std::getline(in, name) && name == comm && stat && stat->state == 'S') return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

struct Fds {
  std::vector<int> fds;
  ~Fds() {
    for (const int fd : fds) ::close(fd);
  }
};

}  // namespace

// A child starts with its own standard streams and nothing else of the program's: no listening
// socket, connection, socket pair or pipe, with or without close-on-exec, whichever thread starts
// it. Beside a child that ends with the program, its guard holds the lifeline too.
TEST(ChildProcess, AChildHoldsOnlyItsOwnDescriptors) {
  Fds held;
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const int accepted = ::accept(listener, nullptr, nullptr);
  int pair[2], pipe_ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ASSERT_EQ(::pipe(pipe_ends), 0);
  held.fds = {listener, client, accepted, pair[0], pair[1], pipe_ends[0], pipe_ends[1]};
  for (const int fd : held.fds) ASSERT_GE(fd, 0);

  struct Case {
    const char* name;
    bool capture, guarded;
  } cases[] = {{"output read", true, false}, {"output dropped", false, false}, {"ends with the program", true, true}};
  for (const auto& c : cases) {
    std::optional<ChildProcess> child;
    std::string error;
    std::thread([&] {
      ChildCommand command{"sleep", {"30"}};
      command.capture_output = c.capture;
      command.ends_with_parent = c.guarded;
      child = ChildProcess::spawn(command, error);
    }).join();
    ASSERT_TRUE(child) << c.name << ": " << error;
    ASSERT_TRUE(runs(child->pid(), "sleep")) << c.name;
    const auto own = descriptors_of(child->pid());
    EXPECT_EQ(numbers(own), (std::vector<int>{0, 1, 2})) << c.name;
    EXPECT_EQ(own.count(0) ? own.at(0) : "", "/dev/null") << c.name;
    for (const int fd : {1, 2})
      EXPECT_TRUE((own.count(fd) ? own.at(fd) : "").starts_with(c.capture ? "pipe:" : "/dev/null")) << c.name << " " << fd;
    if (c.guarded) {
      const auto group = members_of_group(child->pid());
      ASSERT_EQ(group.size(), 2u) << c.name;
      for (const pid_t member : group) {
        if (member == child->pid()) continue;
        // The lifeline at 3 (and where the shell reads it from), the null device for the rest.
        const auto guard = descriptors_of(member);
        ASSERT_TRUE(guard.count(3) && guard.at(3).starts_with("pipe:")) << "the guard has no lifeline";
        for (const auto& [fd, what] : guard)
          EXPECT_TRUE(what == guard.at(3) || what == "/dev/null") << "the guard's " << fd << ": " << what;
      }
    }
  }
}

// Only a child given a mark carries one: a mark in the program's own environment (a program that
// an engine of ours started) reaches no other child.
TEST(ChildProcess, MarksReachOnlyTheChildrenGivenOne) {
  ::setenv(std::string(kChildMarkVariable).c_str(), "inherited", 1);
  struct Case {
    std::optional<std::string> mark;
    bool guarded;
    std::string seen;
  } cases[] = {{std::nullopt, false, "none"}, {"run 1", false, "run 1"}, {"run 2", true, "run 2"}};
  for (const auto& c : cases) {
    Lines lines;
    ChildCommand command{"sh", {"-c", "echo \"${VELLORAN_CHILD_MARK-none}\""}};
    command.mark = c.mark;
    command.ends_with_parent = c.guarded;
    EXPECT_EQ(run_child(command, 10s, lines.handler()).exit_code, 0);
    EXPECT_EQ(lines.out, std::vector<std::string>{c.seen});
  }
  ::unsetenv(std::string(kChildMarkVariable).c_str());
}

// What carries a mark ends with the group it leads, also what it started there without the mark;
// a marked process in a group it does not lead ends alone; other marks and unmarked processes
// are left alone.
TEST(ChildProcess, OnlyMarkedProcessesEnd) {
  const std::string mark = "end test " + std::to_string(::getpid());
  struct Start {
    const char* name;
    std::string script;
    std::optional<std::string> mark;
    bool ends;
    std::size_t processes;
  } starts[] = {
      {"marked, with a child that dropped the mark", "env -u VELLORAN_CHILD_MARK sleep 60 & exec sleep 61", mark, true, 2},
      {"marked, ending with its program", "sleep 60 & exec sleep 61", mark, true, 3},
      {"another mark", "exec sleep 61", mark + " other", false, 1},
      {"unmarked", "exec sleep 61", std::nullopt, false, 1},
      {"unmarked, with a marked child", "VELLORAN_CHILD_MARK='" + mark + "' sleep 60 & exec sleep 61", std::nullopt,
       false, 2},
  };
  std::vector<ChildProcess> children;
  for (auto& s : starts) {
    ChildCommand command{"sh", {"-c", s.script}};
    command.mark = s.mark;
    command.capture_output = false;
    command.ends_with_parent = std::string_view(s.name).find("ending") != std::string_view::npos;
    std::string error;
    auto child = ChildProcess::spawn(command, error);
    ASSERT_TRUE(child) << s.name << ": " << error;
    ASSERT_TRUE(runs(child->pid(), "sleep")) << s.name;
    children.push_back(std::move(*child));
  }
  // Every process of each start runs before the end is asked for.
  for (std::size_t i = 0; i < children.size(); ++i) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (members_of_group(children[i].pid()).size() < starts[i].processes && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    ASSERT_EQ(members_of_group(children[i].pid()).size(), starts[i].processes) << starts[i].name;
  }
  std::vector<std::vector<pid_t>> before;
  for (const auto& child : children) before.push_back(members_of_group(child.pid()));

  // The first's leader, the second's three (with its guard), the last's child.
  EXPECT_EQ(end_marked_processes(mark, 5s), 5u);
  for (std::size_t i = 0; i < children.size(); ++i) {
    const auto& s = starts[i];
    const auto left = members_of_group(children[i].pid());
    if (s.ends) {
      EXPECT_EQ(left, std::vector<pid_t>{}) << s.name;
    } else if (i + 1 == children.size()) {
      EXPECT_EQ(left, std::vector<pid_t>{children[i].pid()}) << s.name << ": its group's leader is not ours";
    } else {
      EXPECT_EQ(left, before[i]) << s.name;
    }
  }
  EXPECT_EQ(end_marked_processes(mark, 5s), 0u);
}
