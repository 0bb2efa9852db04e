// The when-done power actions against stand-in `systemctl` and `shutdown` programs first on
// PATH: what runs, and that a refusal comes back as a sentence instead of being ignored.
#include "platform/power.h"

#include <cstdlib>
#include <future>

#include <gtest/gtest.h>

#include "support/scratch_dir.h"

namespace velloran::platform {
namespace {

using velloran::testing::read_file;
using velloran::testing::ScratchDir;
using velloran::testing::write_file;

class PowerTest : public ::testing::Test {
 protected:
  ScratchDir bin;
  // Read while the fixture is constructed, so before SetUp changes PATH. The check matters because
  // a std::string must not be built from a null pointer.
  std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";

  void SetUp() override { ::setenv("PATH", (bin.path().string() + ":" + saved_path).c_str(), 1); }
  void TearDown() override { ::setenv("PATH", saved_path.c_str(), 1); }

  // A stand-in that notes its arguments in calls.log and runs `body`.
  void stand_in(const std::string& name, const std::string& body) {
    const auto path = bin / name;
    // For "shutdown" the script appends "shutdown" and its arguments, joined by blanks, to
    // calls.log. The note comes before the body, since the body may exit.
    write_file(path, "#!/bin/sh\necho \"" + name + " $*\" >> '" + (bin / "calls.log").string() + "'\n" + body + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  std::string calls() { return read_file(bin / "calls.log"); }

  // Turns the callback into a return value: nullopt for success, else the failure sentence. After
  // 30 seconds without a call it gives "no answer", which matches no expected outcome, so the test
  // fails instead of hanging.
  static std::optional<std::string> outcome(const std::function<void(PowerDone)>& action) {
    std::promise<std::optional<std::string>> told;
    action([&told](std::optional<std::string> failure) { told.set_value(std::move(failure)); });
    // Taking the future after the action is fine even if the callback has already run, as the
    // promise keeps the value.
    auto future = told.get_future();
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "no answer";
    return future.get();
  }
};

TEST_F(PowerTest, SleepHibernatesOrSuspendsWhereItCannot) {
  struct Case {
    const char* name;
    const char* systemctl;
    const char* calls;
    std::optional<std::string> failure;
  } cases[] = {
      {"hibernates", "exit 0", "systemctl hibernate\n", std::nullopt},
      {"no hibernation: suspends",
       "[ \"$1\" = hibernate ] && { echo 'Failed to hibernate system via logind: Sleep verb \"hibernate\" not supported' >&2; exit 1; }; exit 0",
       "systemctl hibernate\nsystemctl suspend\n", std::nullopt},
      {"neither", "echo \"Failed to $1 system via logind: Access denied\" >&2; exit 1",
       "systemctl hibernate\nsystemctl suspend\n",
       "The computer could not be put to sleep after the scheduled queue (systemctl: Failed to suspend system via "
       "logind: Access denied)."},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(bin / "calls.log");
    stand_in("systemctl", c.systemctl);
    EXPECT_EQ(outcome([](PowerDone done) { hibernate_or_suspend(system_command_runner(), std::move(done)); }), c.failure)
        << c.name;
    // The order is checked too: suspend may come only after a failed hibernate. When both fail,
    // the sentence quotes the error of suspend, the last attempt.
    EXPECT_EQ(calls(), c.calls) << c.name;
  }
}

TEST_F(PowerTest, ShutdownIsScheduledOrItsRefusalTold) {
  stand_in("shutdown", "exit 0");
  EXPECT_EQ(outcome([](PowerDone done) { schedule_shutdown(system_command_runner(), std::move(done)); }), std::nullopt);
  EXPECT_EQ(calls(), "shutdown -P +1 Velloran finished the scheduled queue.\n");

  stand_in("shutdown", "echo 'Failed to set wall message, ignoring: Interactive authentication required.' >&2; exit 1");
  EXPECT_EQ(outcome([](PowerDone done) { schedule_shutdown(system_command_runner(), std::move(done)); }),
            "The computer could not be shut down after the scheduled queue (shutdown: Failed to set wall message, "
            "ignoring: Interactive authentication required.).");

  // No such program at all.
  std::filesystem::remove(bin / "shutdown");
  ::setenv("PATH", bin.path().c_str(), 1);
  const auto missing = outcome([](PowerDone done) { schedule_shutdown(system_command_runner(), std::move(done)); });
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->starts_with("The computer could not be shut down after the scheduled queue (shutdown: ")) << *missing;
}

}  // namespace
}  // namespace velloran::platform
