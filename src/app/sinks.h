// The event sinks of the download manager and of the browser bridge: the desktop side effects
// some events carry (a sound, a notification, a popup, the main window), then the event itself
// to every window.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "app/completion_notices.h"
#include "manager/manager.h"

namespace velloran::app {

// Runs side effects one after another, in the order they were queued, on a thread of its own:
// the manager calls its sink under its announce lock and must never wait for a notification
// service or the sound system.
class SideEffectQueue {
 public:
  SideEffectQueue();
  // Drops what has not started and waits for the effect under way.
  ~SideEffectQueue();
  SideEffectQueue(const SideEffectQueue&) = delete;
  SideEffectQueue& operator=(const SideEffectQueue&) = delete;

  void post(std::function<void()> effect);
  // Runs `effect` once `at` has come, after the effects queued before it is run.
  void post_at(std::chrono::steady_clock::time_point at, std::function<void()> effect);

 private:
  void run();

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> effects;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timed;
  bool stopping = false;
  std::thread worker;
};

// The desktop side effects of the download sink; the framework's unless a test gives its own.
struct DesktopEffects {
  std::function<bool(const std::string& title, const std::string& body)> notify;
  std::function<void(std::string_view alias)> play_sound;
};
[[nodiscard]] DesktopEffects framework_effects();

// Reads the settings afresh for every event, so a changed setting applies from the next one.
// Sounds and notifications go to `queue`; the popup and the event itself are posted to the main
// thread in event order. Completions close together make one notification (`timing`).
[[nodiscard]] EventSink make_download_sink(std::shared_ptr<Store> store,
                                           std::shared_ptr<SideEffectQueue> queue = std::make_shared<SideEffectQueue>(),
                                           DesktopEffects effects = framework_effects(), NoticeTiming timing = {});
[[nodiscard]] EventSink make_bridge_sink();

}  // namespace velloran::app
