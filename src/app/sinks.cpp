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

EventSink make_download_sink(std::shared_ptr<Store> store) {
  return [store](std::string_view name, const nlohmann::json& payload) {
    const Settings settings = *store->settings.read();
    const bool completed = name == "download:completed";
    if (completed && settings.soundOnComplete) {
      framework::play_alias_sound("SystemAsterisk");
      log::get("velloran_lib::app")->info("played {} sound", "complete");
    } else if (name == "download:failed" && settings.soundOnFailed) {
      framework::play_alias_sound("SystemHand");
      log::get("velloran_lib::app")->info("played {} sound", "failed");
    }
    if (completed) {
      const Settings fresh = *store->settings.read();
      if (fresh.notifyOnComplete) {
        const auto* title = string_member(payload, "title");
        try {
          (void)framework::show_notification("Download complete", title ? title->get<std::string>() : "Download");
        } catch (const std::exception& e) {
          // A notification service that misbehaves must not cost the event.
          log::get("velloran_lib::app")->warn("notification failed: {}", e.what());
        }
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
