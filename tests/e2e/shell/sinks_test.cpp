// The event sinks' desktop side effects with real windows and a notification server of our own.
#include <gio/gio.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/sinks.h"
#include "desktop_session.h"
#include "fake_services.h"
#include "framework/application.h"
#include "support/scratch_dir.h"
#include "support/need_tool.h"

namespace velloran::app {
namespace {

using framework::Application;
using framework::WindowEvent;
using framework::WindowEventKind;
using test::pump_until;
using test::NotificationServer;

class NoCommands final : public framework::CommandDispatcher {
 public:
  void dispatch(framework::Invocation, framework::Responder responder) override { responder.resolve(nullptr); }
};

class Sinks : public ::testing::Test {
 protected:
  void SetUp() override {
    VL_NEED_TOOL(test::desktop_available(), "no display or session bus");
    test::start_window_manager();
    app = std::make_unique<Application>(commands);
    app->set_window_event_handler([this](const WindowEvent& e) { events.push_back(e); });
    framework::WindowAttributes user;
    user.label = "main";
    ASSERT_TRUE(app->create_window(user));
    ASSERT_TRUE(pump_until([&] { return gained("main"); }, std::chrono::seconds(5)));
  }
  void TearDown() override { app.reset(); }

  bool gained(const std::string& label) {
    for (const auto& e : events)
      if (e.label == label && e.kind == WindowEventKind::focus_gained) return true;
    return false;
  }

  // Calls the sink from another thread, as the manager and the bridge do, while this one runs the
  // desktop.
  void send(const EventSink& sink, std::string name, nlohmann::json payload) {
    std::atomic<bool> done{false};
    std::thread caller([&] {
      sink(name, payload);
      done = true;
    });
    pump_until([&] { return done.load(); });
    caller.join();
    test::pump_for(std::chrono::milliseconds(300));
  }

  NoCommands commands;
  std::unique_ptr<Application> app;
  std::vector<WindowEvent> events;
  testing::ScratchDir dir;
};

TEST_F(Sinks, CompletionNotifiesAndOpensTheDonePopupWithoutTakingTheFocus) {
  NotificationServer server;
  auto store = load_store(dir.path());
  // Completions up to 4 s apart count as close together here, whatever the machine's pace.
  const auto sink = make_download_sink(store, std::make_shared<SideEffectQueue>(), framework_effects(),
                                       {std::chrono::milliseconds(4000), std::chrono::milliseconds(8000)});

  send(sink, "download:completed", {{"id", "a"}, {"title", "film.mkv"}});
  ASSERT_TRUE(pump_until([&] { return app->has_window("done") && app->is_visible("done"); }));
  test::pump_for(std::chrono::milliseconds(1000));
  EXPECT_FALSE(gained("done")) << "the done popup leaves the focus where the user is";

  // A second completion re-routes the same popup; a title that is not text reads "Download".
  send(sink, "download:completed", {{"id", "b"}, {"title", 5}});
  // An upsert and a failure have no side effects here.
  send(sink, "download:upsert", {{"id", "c"}, {"title", "x"}});
  send(sink, "download:failed", {{"id", "d"}, {"title", "y"}});
  EXPECT_EQ(app->window_labels().size(), 2u);
  // The two completions came within moments of each other: one notification for both.
  ASSERT_TRUE(pump_until([&] { return !server.seen().empty(); }));
  EXPECT_EQ(server.seen(),
            (std::vector<std::pair<std::string, std::string>>{{"2 downloads complete", "film.mkv and Download"}}));
}

TEST_F(Sinks, SettingsSwitchTheSideEffectsOffFromTheNextEvent) {
  NotificationServer server;
  auto store = load_store(dir.path());
  const auto sink = make_download_sink(store);
  {
    auto s = store->settings.write();
    s->notifyOnComplete = false;
    s->showCompletePopup = false;
  }
  send(sink, "download:completed", {{"id", "a"}, {"title", "film.mkv"}});
  test::pump_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(app->has_window("done"));
  EXPECT_TRUE(server.seen().empty());
}

TEST_F(Sinks, BridgeConfirmTakesTheFocusAndNeedsATextId) {
  const auto sink = make_bridge_sink();
  send(sink, "confirm:add", {{"id", 7}});
  EXPECT_FALSE(app->has_window("confirm"));
  send(sink, "confirm:add", {{"id", "s1"}});
  ASSERT_TRUE(pump_until([&] { return app->has_window("confirm"); }));
  EXPECT_TRUE(pump_until([&] { return gained("confirm"); }, std::chrono::seconds(5)));

  // "app:focus" brings a minimised main window back.
  app->minimize("main");
  ASSERT_TRUE(pump_until([&] { return app->is_minimized("main"); }));
  send(sink, "app:focus", nullptr);
  EXPECT_TRUE(pump_until([&] { return !app->is_minimized("main") && app->is_visible("main"); }));
}

}  // namespace
}  // namespace velloran::app
