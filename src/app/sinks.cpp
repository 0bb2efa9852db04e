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

const nlohmann::json* string_member(const nlohmann::json& payload, const char* key) {
  if (!payload.is_object()) return nullptr;
  const auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? &*it : nullptr;
}

}  // namespace

SideEffectQueue::SideEffectQueue() : worker([this] { run(); }) {}

SideEffectQueue::~SideEffectQueue() {
  {
    std::lock_guard lock(mutex);
    stopping = true;
    effects.clear();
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

void SideEffectQueue::run() {
  for (;;) {
    std::function<void()> effect;
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return stopping || !effects.empty(); });
      if (stopping) return;
      effect = std::move(effects.front());
      effects.pop_front();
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
                             DesktopEffects effects) {
  auto shared_effects = std::make_shared<const DesktopEffects>(std::move(effects));
  return [store, queue, fx = std::move(shared_effects)](std::string_view name, const nlohmann::json& payload) {
    const Settings settings = *store->settings.read();
    const bool completed = name == "download:completed";
    // Decided here, in event order; played and shown on the queue's thread.
    auto sound = [&](const char* alias, const char* what) {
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
        queue->post([fx, body = title ? title->get<std::string>() : std::string("Download")] {
          (void)fx->notify("Download complete", body);
        });
      }
      if (const auto* id = string_member(payload, "id"); id && fresh.showCompletePopup)
        post_route("done", "done?id=" + id->get<std::string>());
    }
    Application::emit_all(std::string(name), payload);
  };
}

EventSink make_bridge_sink() {
  return [](std::string_view name, const nlohmann::json& payload) {
    if (name == "confirm:add") {
      if (const auto* id = string_member(payload, "id")) post_route("confirm", "confirm?id=" + id->get<std::string>());
    } else if (name == "app:focus") {
      (void)Application::run_window_op([](Application& app) { windows::show_main_window(app); });
    }
    Application::emit_all(std::string(name), payload);
  };
}

}  // namespace velloran::app
