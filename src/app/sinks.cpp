/*
 * Turns manager and bridge events into desktop side effects and then passes each event on to the
 * windows. Sounds and completion notices go through SideEffectQueue, whose single worker thread
 * runs them, while popups and the main window go through run_window_op. Completions are gathered
 * in a CompletionNotices batch that the sink fills and the worker empties, so the batch has a
 * mutex of its own. The sink decides what to play or show while it handles the event and leaves
 * the slow work to the worker.
 */
#include "app/sinks.h"

#include "framework/application.h"
#include "framework/notifications.h"
#include "log/log.h"
#include "windows/window_ops.h"

namespace velloran::app {

using framework::Application;

namespace {

void post_route(std::string label, std::string route) {
  (void)Application::run_window_op(
      [label = std::move(label), route = std::move(route)](Application& app) { windows::route_popup(app, label, route); });
}

// The result points into payload and is valid only as long as payload is. A missing key, a value
// that is not a string and a payload that is not an object all give null.
const nlohmann::json* string_member(const nlohmann::json& payload, const char* key) {
  if (!payload.is_object()) return nullptr;
  const auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? &*it : nullptr;
}

// The completed record's file was checked against the user's digest and did not match.
bool checksum_failed(const nlohmann::json& payload) {
  if (!payload.is_object()) return false;
  const auto it = payload.find("checksum");
  if (it == payload.end() || !it->is_object()) return false;
  const auto ok = it->find("ok");
  // Only an explicit false counts: {"checksum":{"ok":false}} gives true, while a missing or
  // non-boolean ok gives false.
  return ok != it->end() && ok->is_boolean() && !ok->get<bool>();
}

// The completions waiting to be noticed together. The sink adds to the batch; the queue's thread
// shows its notice once it is due. The queue is held weakly: it holds this in its timed effects.
struct CompletionNotices : std::enable_shared_from_this<CompletionNotices> {
  CompletionNotices(std::weak_ptr<SideEffectQueue> q, std::shared_ptr<const DesktopEffects> f, NoticeTiming t)
      : queue(std::move(q)), fx(std::move(f)), batch(t) {}

  void add(std::string title, bool checksum_failed) {
    std::optional<CompletionBatch::Clock::time_point> wake;
    {
      std::lock_guard lock(mutex);
      if (batch.add(std::move(title), CompletionBatch::Clock::now(), checksum_failed)) wake = batch.due();
    }
    // Scheduled after the batch's lock is released, so that this mutex is never held while the
    // queue's is taken.
    if (wake) schedule(*wake);
  }

  void schedule(CompletionBatch::Clock::time_point at) {
    // The effect holds a shared pointer to this object, which keeps the batch alive until the look
    // has run or the queue drops it.
    if (auto q = queue.lock()) q->post_at(at, [self = shared_from_this()] { self->flush(); });
  }

  // On the queue's thread: the notice when the batch has ended, else another look when it ends.
  void flush() {
    std::optional<CompletionNotice> notice;
    std::optional<CompletionBatch::Clock::time_point> later;
    {
      std::lock_guard lock(mutex);
      notice = batch.take(CompletionBatch::Clock::now());
      if (!notice) later = batch.due();
    }
    // The notification is shown without the lock, so a slow service does not block a sink that is
    // adding the next completion.
    if (notice) (void)fx->notify(notice->title, notice->body);
    else if (later) schedule(*later);
  }

  std::weak_ptr<SideEffectQueue> queue;
  std::shared_ptr<const DesktopEffects> fx;
  std::mutex mutex;
  CompletionBatch batch;
};

}  // namespace

// The worker uses the mutex, the condition and both containers at once, so the thread has to stay
// the last member declared: members are built in that order.
SideEffectQueue::SideEffectQueue() : worker([this] { run(); }) {}

SideEffectQueue::~SideEffectQueue() {
  {
    std::lock_guard lock(mutex);
    // Set under the mutex, so the worker cannot check the flag, miss the notification and then
    // wait for good.
    stopping = true;
    effects.clear();
    timed.clear();
  }
  changed.notify_all();
  worker.join();
}

void SideEffectQueue::post(std::function<void()> effect) {
  {
    std::lock_guard lock(mutex);
    if (stopping) return;
    effects.push_back(std::move(effect));
  }
  changed.notify_one();
}

void SideEffectQueue::post_at(std::chrono::steady_clock::time_point at, std::function<void()> effect) {
  {
    std::lock_guard lock(mutex);
    if (stopping) return;
    timed.emplace(at, std::move(effect));
  }
  changed.notify_one();
}

// Takes one effect at a time, immediate ones before timed ones that are due, and runs it with the
// mutex released. That lets an effect queue another, as flush() does through post_at, without
// locking the mutex twice.
void SideEffectQueue::run() {
  for (;;) {
    std::function<void()> effect;
    {
      std::unique_lock lock(mutex);
      for (;;) {
        if (stopping) return;
        if (!effects.empty()) {
          effect = std::move(effects.front());
          effects.pop_front();
          break;
        }
        // The multimap is sorted by time, so its first entry is the earliest; entries with equal
        // times keep the order they were added in.
        if (!timed.empty() && timed.begin()->first <= std::chrono::steady_clock::now()) {
          effect = std::move(timed.begin()->second);
          timed.erase(timed.begin());
          break;
        }
        // Each wake-up goes round the loop and reads the first time again: if the worker sleeps
        // until second 5 and an effect for second 2 is added, the next wait ends at 2.
        if (timed.empty())
          changed.wait(lock);
        else
          changed.wait_until(lock, timed.begin()->first);
      }
    }
    try {
      effect();
    } catch (const std::exception& e) {
      // A notification service that misbehaves must not cost the next effects.
      log::get("velloran_lib::app")->warn("notification failed: {}", e.what());
    } catch (...) {
      log::get("velloran_lib::app")->warn("notification failed");
    }
  }
}

DesktopEffects framework_effects() {
  return {[](const std::string& title, const std::string& body) { return framework::show_notification(title, body); },
          [](std::string_view alias) { framework::play_alias_sound(alias); }};
}

EventSink make_download_sink(std::shared_ptr<Store> store, std::shared_ptr<SideEffectQueue> queue,
                             DesktopEffects effects, NoticeTiming timing) {
  auto shared_effects = std::make_shared<const DesktopEffects>(std::move(effects));
  auto notices = std::make_shared<CompletionNotices>(queue, shared_effects, timing);
  return [store, queue, notices, fx = std::move(shared_effects)](std::string_view name, const nlohmann::json& payload) {
    const Settings settings = *store->settings.read();
    const bool completed = name == "download:completed";
    // Decided here, in event order; played and shown on the queue's thread.
    auto sound = [&](const char* alias, const char* what) {
      // The pointers are kept, not the text, so alias and what have to be string literals, which
      // outlive the queued effect.
      queue->post([fx, alias, what] {
        fx->play_sound(alias);
        log::get("velloran_lib::app")->info("played {} sound", what);
      });
    };
    if (completed && settings.soundOnComplete)
      sound("SystemAsterisk", "complete");
    else if (name == "download:failed" && settings.soundOnFailed)
      sound("SystemHand", "failed");
    if (completed) {
      const Settings fresh = *store->settings.read();
      if (fresh.notifyOnComplete) {
        const auto* title = string_member(payload, "title");
        notices->add(title ? title->get<std::string>() : std::string("Download"), checksum_failed(payload));
      }
      // The id is copied into the operation because payload is only borrowed for this call.
      if (const auto* id = string_member(payload, "id"); id && fresh.showCompletePopup)
        (void)Application::run_window_op(
            [id = id->get<std::string>()](Application& app) { windows::route_done_popup(app, id); });
    }
    Application::emit_all(std::string(name), payload);
  };
}

EventSink make_bridge_sink() {
  return [](std::string_view name, const nlohmann::json& payload) {
    // An id of "7" opens the route "confirm?id=7"; without a string id no popup is routed, but the
    // event still goes to the windows.
    if (name == "confirm:add") {
      if (const auto* id = string_member(payload, "id")) post_route("confirm", "confirm?id=" + id->get<std::string>());
    } else if (name == "app:focus") {
      (void)Application::run_window_op([](Application& app) { windows::show_main_window(app); });
    }
    Application::emit_all(std::string(name), payload);
  };
}

}  // namespace velloran::app
