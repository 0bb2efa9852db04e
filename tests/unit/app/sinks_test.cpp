// The download sink hands sounds and notifications to a queue of their own: a notification
// service that hangs holds up neither the caller (the manager, under its announce lock) nor the
// order of the effects.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/sinks.h"
#include "support/scratch_dir.h"

using namespace std::chrono_literals;

namespace velloran::app {
namespace {

// Effects that record what they were asked and block until released.
struct SlowEffects {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::vector<std::string> seen;

  DesktopEffects effects() {
    return {[this](const std::string& title, const std::string& body) {
              std::unique_lock lock(mutex);
              changed.wait(lock, [&] { return released; });
              seen.push_back(title + ": " + body);
              changed.notify_all();
              return true;
            },
            [this](std::string_view alias) {
              std::unique_lock lock(mutex);
              changed.wait(lock, [&] { return released; });
              seen.push_back("sound " + std::string(alias));
              changed.notify_all();
            }};
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  bool wait_count(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return seen.size() >= n; });
  }
};

TEST(DownloadSink, SlowEffectsRunInOrderOffTheCallersThread) {
  velloran::testing::ScratchDir dir;
  auto store = load_store(dir.path());
  {
    auto s = store->settings.write();
    s->soundOnComplete = true;
    s->soundOnFailed = true;
    s->notifyOnComplete = true;
    s->showCompletePopup = false;
  }
  SlowEffects slow;
  const auto sink = make_download_sink(store, std::make_shared<SideEffectQueue>(), slow.effects(), {100ms, 1000ms});
  const auto start = std::chrono::steady_clock::now();
  sink("download:completed", {{"id", "a"}, {"title", "film.mkv"}});
  sink("download:failed", {{"id", "b"}, {"title", "other"}});
  sink("download:completed", {{"id", "c"}, {"title", 5}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms) << "the sink waited for its effects";
  slow.release();
  ASSERT_TRUE(slow.wait_count(4));
  // The sounds as the events come; the two completions, close together, in one notice.
  EXPECT_EQ(slow.seen, (std::vector<std::string>{"sound SystemAsterisk", "sound SystemHand", "sound SystemAsterisk",
                                                 "2 downloads complete: film.mkv and Download"}));
}

// Thirty completions in a burst put one notification on the screen, not thirty; one that comes
// after a quiet moment has its own.
// A store whose settings ask for notifications and nothing else.
std::shared_ptr<Store> notifying_store(const velloran::testing::ScratchDir& dir) {
  auto store = load_store(dir.path());
  auto s = store->settings.write();
  s->soundOnComplete = false;
  s->notifyOnComplete = true;
  s->showCompletePopup = false;
  return store;
}

TEST(DownloadSink, ABurstOfCompletionsIsOneNotification) {
  velloran::testing::ScratchDir dir;
  auto store = notifying_store(dir);
  SlowEffects fx;
  fx.release();
  const auto sink = make_download_sink(store, std::make_shared<SideEffectQueue>(), fx.effects(), {300ms, 5000ms});
  for (int i = 0; i < 30; ++i) sink("download:completed", {{"id", std::to_string(i)}, {"title", "part" + std::to_string(i)}});
  ASSERT_TRUE(fx.wait_count(1));
  {
    std::lock_guard lock(fx.mutex);
    EXPECT_EQ(fx.seen, (std::vector<std::string>{"30 downloads complete: part0, part1 and 28 more"}));
  }
  // A later completion: its own notice, and the burst's was not split into more.
  sink("download:completed", {{"id", "late"}, {"title", "late.iso"}});
  ASSERT_TRUE(fx.wait_count(2));
  std::lock_guard lock(fx.mutex);
  EXPECT_EQ(fx.seen, (std::vector<std::string>{"30 downloads complete: part0, part1 and 28 more",
                                               "Download complete: late.iso"}));
}

// The completed record carries the checksum's outcome: a failed one makes the notification say
// so instead of "Download complete"; a passed one is a plain completion.
TEST(DownloadSink, AFailedChecksumIsTheNotificationsTitle) {
  velloran::testing::ScratchDir dir;
  auto store = notifying_store(dir);
  SlowEffects fx;
  fx.release();
  const auto sink = make_download_sink(store, std::make_shared<SideEffectQueue>(), fx.effects(), {50ms, 1000ms});
  const auto checked = [](const char* title, nlohmann::json ok) {
    return nlohmann::json{{"id", title}, {"title", title}, {"checksum", {{"algo", "sha256"}, {"expected", "ab"}, {"actual", "cd"}, {"ok", ok}}}};
  };
  sink("download:completed", checked("archive.zip", false));
  // Once shown, its batch is over: the next completion has a notice of its own.
  ASSERT_TRUE(fx.wait_count(1));
  sink("download:completed", checked("good.zip", true));
  ASSERT_TRUE(fx.wait_count(2));
  std::lock_guard lock(fx.mutex);
  EXPECT_EQ(fx.seen, (std::vector<std::string>{"Checksum does not match: archive.zip", "Download complete: good.zip"}));
}

}  // namespace
}  // namespace velloran::app
