// The popups and the widget as real windows on a 1280 × 800 screen.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "desktop_session.h"
#include "x_client.h"
#include "framework/application.h"
#include "windows/window_ops.h"
#include "support/need_tool.h"

namespace velloran::windows {
namespace {

using framework::Application;
using test::pump_until;

class NoCommands final : public framework::CommandDispatcher {
 public:
  void dispatch(framework::Invocation, framework::Responder responder) override { responder.resolve(nullptr); }
};

class Windows : public ::testing::Test {
 protected:
  void SetUp() override {
    VL_NEED_TOOL(test::desktop_available(), "no display or session bus");
    test::start_window_manager();
    app = std::make_unique<Application>(commands);
    widget_hidden_at.store(0);
  }
  void TearDown() override { app.reset(); }

  bool frame_is(const std::string& label, framework::Rect expected) {
    return pump_until([&] { return app->frame(label) == expected; }, std::chrono::seconds(5));
  }

  NoCommands commands;
  std::unique_ptr<Application> app;
};

TEST_F(Windows, PopupsOpenOnceAboveTheMiddleAndFitTheirPage) {
  route_popup(*app, "done", "done?id=a");
  ASSERT_TRUE(app->has_window("done"));
  // x = (1280 − 396) / 2, y = (800 − 220) / 2.5
  EXPECT_TRUE(frame_is("done", {442, 232, 396, 220})) << app->frame("done")->x << "," << app->frame("done")->y;
  EXPECT_TRUE(pump_until([&] { return app->is_visible("done"); }));

  // A second route reuses the window; a confirm route gets its own.
  route_popup(*app, "done", "done?id=b");
  route_popup(*app, "confirm", "confirm?id=c");
  auto labels = app->window_labels();
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"confirm", "done"}));

  fit_popup_window(*app, "done", 100);
  EXPECT_TRUE(frame_is("done", {442, 232, 396, 140}));
  fit_popup_window(*app, "done", 1000);
  EXPECT_TRUE(pump_until([&] { return app->frame("done")->height == 640 || app->frame("done")->height == 568; }))
      << "a window manager may keep it inside the screen";

  // Closing hides; routing again shows the same window where it was.
  close_popup_window(*app, "done");
  EXPECT_TRUE(pump_until([&] { return !app->is_visible("done"); }));
  route_popup(*app, "done", "done?id=d");
  EXPECT_TRUE(pump_until([&] { return app->is_visible("done"); }));
  // The window manager may report the mapped window at 0 for a moment before it places it.
  EXPECT_TRUE(pump_until([&] { return app->frame("done")->x == 442; }, std::chrono::seconds(5)))
      << app->frame("done")->x;

  minimize_popup_window(*app, "confirm");
  EXPECT_TRUE(pump_until([&] { return app->is_minimized("confirm"); }));
  route_popup(*app, "confirm", "confirm?id=e");
  EXPECT_TRUE(pump_until([&] { return !app->is_minimized("confirm"); }));
}

bool meet(const framework::Rect& a, const framework::Rect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// The two popups never stand on one spot, whichever came first; and closing the one that has
// the keyboard gives it back to the main window.
TEST_F(Windows, PopupsStandApartAndGiveTheKeyboardBackWhenClosed) {
  framework::WindowAttributes main;
  main.label = "main";
  main.width = 1120;
  main.height = 720;
  main.position = std::make_pair(80, 40);
  ASSERT_TRUE(app->create_window(main));
  ASSERT_TRUE(pump_until([&] { return app->is_active("main"); }, std::chrono::seconds(10)));

  // A download finishes while the confirm popup is up, and the other way round.
  for (const auto& [first, second] : {std::pair<std::string, std::string>{"confirm", "done"}, {"done", "confirm"}}) {
    SCOPED_TRACE(first + " first");
    route_popup(*app, first, first + "?id=a");
    ASSERT_TRUE(pump_until([&] { return app->is_visible(first) && app->frame(first)->x > 0; }, std::chrono::seconds(5)));
    route_popup(*app, second, second + "?id=b");
    ASSERT_TRUE(pump_until([&] { return app->is_visible(second); }, std::chrono::seconds(5)));
    // Let the window manager finish placing both before their frames are compared.
    framework::Rect a, b;
    EXPECT_TRUE(pump_until([&] {
      a = *app->frame(first);
      b = *app->frame(second);
      return a.x > 0 && b.x > 0 && !meet(a, b);
    }, std::chrono::seconds(5)))
        << first << " at " << a.x << "," << a.y << ", " << second << " at " << b.x << "," << b.y;

    // The confirm popup has the keyboard (it asks for it; it is asked again here, as the window
    // manager may not hand it over while the other popup maps); closed, the main window has it.
    app->focus("confirm");
    ASSERT_TRUE(pump_until([&] { return app->is_active("confirm"); }, std::chrono::seconds(5)));
    close_popup_window(*app, "confirm");
    EXPECT_TRUE(pump_until([&] { return app->is_active("main"); }, std::chrono::seconds(5)))
        << "the keyboard stayed with the hidden popup";
    close_popup_window(*app, "done");
    EXPECT_TRUE(pump_until([&] { return !app->is_visible("done") && !app->is_visible("confirm"); }));
  }
}

std::string xprop(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xprop"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<gchar*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  gchar* out = nullptr;
  if (!g_spawn_sync(nullptr, raw.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, nullptr, nullptr, nullptr))
    return {};
  std::string text = out ? out : "";
  g_free(out);
  return text;
}

std::string hex_id(unsigned long id) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%lx", id);
  return text;
}

// The window of that width on the screen, or 0.
unsigned long window_of_width(int width) {
  for (const auto id : test::viewable_windows("Velloran"))
    if (test::box_of(id).width == width) return id;
  return 0;
}

using test::stands_above;

bool kept_above(unsigned long id) {
  return xprop({"-id", hex_id(id), "_NET_WM_STATE"}).find("_NET_WM_STATE_ABOVE") != std::string::npos;
}

// The main window at its usual size with the keyboard, and the done popup floating over it.
void main_under_done_popup(Application& app, unsigned long& main, unsigned long& done) {
  framework::WindowAttributes attributes;
  attributes.label = "main";
  attributes.width = 1120;
  attributes.height = 720;
  attributes.position = std::make_pair(80, 40);
  ASSERT_TRUE(app.create_window(attributes));
  ASSERT_TRUE(pump_until([&] { return app.is_active("main"); }, std::chrono::seconds(10)));
  route_popup(app, "done", "done?id=a");
  ASSERT_TRUE(pump_until([&] { return (main = window_of_width(1120)) && (done = window_of_width(396)); }));
  EXPECT_TRUE(pump_until([&] { return kept_above(done) && stands_above(done, main); }, std::chrono::seconds(5)));
}

// While a dialog or a menu of the main window is open, the popup goes under the main window and
// stops floating above everything; once it closes, the popup floats again.
TEST_F(Windows, PopupsGoUnderTheMainWindowWhileItsDialogOrMenuIsOpen) {
  unsigned long main = 0, done = 0;
  main_under_done_popup(*app, main, done);
  if (HasFatalFailure()) return;

  main_overlay(*app, true);
  EXPECT_TRUE(pump_until([&] { return !kept_above(done) && stands_above(main, done); }, std::chrono::seconds(5)))
      << xprop({"-root", "_NET_CLIENT_LIST_STACKING"});
  // A popup routed meanwhile does not float over it either.
  route_popup(*app, "done", "done?id=b");
  test::pump_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(kept_above(done));

  main_overlay(*app, false);
  EXPECT_TRUE(pump_until([&] { return kept_above(done) && stands_above(done, main); }, std::chrono::seconds(5)))
      << xprop({"-root", "_NET_CLIENT_LIST_STACKING"});
}

// The done popup for a download the confirm popup on the screen follows is not opened; once the
// confirm popup is hidden, or shows another request, the next completion has its done popup.
TEST_F(Windows, TheDonePopupStaysAwayFromADownloadTheConfirmPopupShows) {
  route_popup(*app, "confirm", "confirm?id=s1");
  ASSERT_TRUE(pump_until([&] { return app->is_visible("confirm"); }));
  confirm_follows("d1");
  EXPECT_TRUE(confirm_shows(*app, "d1"));
  route_done_popup(*app, "d1");
  EXPECT_FALSE(app->has_window("done"));
  // Another download's end has its popup.
  route_done_popup(*app, "d2");
  EXPECT_TRUE(pump_until([&] { return app->has_window("done") && app->is_visible("done"); }));
  close_popup_window(*app, "done");
  ASSERT_TRUE(pump_until([&] { return !app->is_visible("done"); }));
  // Hidden, the confirm popup shows nothing: the done popup tells of the end.
  close_popup_window(*app, "confirm");
  ASSERT_TRUE(pump_until([&] { return !app->is_visible("confirm"); }));
  EXPECT_FALSE(confirm_shows(*app, "d1"));
  route_done_popup(*app, "d1");
  EXPECT_TRUE(pump_until([&] { return app->is_visible("done"); }));
  // A new request in the confirm popup ends the following.
  close_popup_window(*app, "done");
  confirm_follows("d3");
  route_popup(*app, "confirm", "confirm?id=s2");
  ASSERT_TRUE(pump_until([&] { return app->is_visible("confirm"); }));
  EXPECT_FALSE(confirm_shows(*app, "d3"));
}

// A done popup put beside the confirm popup goes back to its own place once the confirm popup
// is gone: at once when it stays shown, at its next route when it was hidden meanwhile. Beside,
// it stands over the rows' buttons of a main window of the usual size. Fresh windows for each.
class PopupAside : public Windows, public ::testing::WithParamInterface<bool> {};

TEST_P(PopupAside, GoesBackToItsPlaceOnceTheOtherIsGone) {
  const bool hidden_meanwhile = GetParam();
  const framework::Rect home{442, 232, 396, 220};
  route_popup(*app, "confirm", "confirm?id=a");
  ASSERT_TRUE(pump_until([&] { return app->is_visible("confirm") && app->frame("confirm")->x > 0; }, std::chrono::seconds(5)));
  route_popup(*app, "done", "done?id=b");
  ASSERT_TRUE(pump_until([&] { return app->is_visible("done") && app->frame("done")->x > 0; }, std::chrono::seconds(5)));
  EXPECT_TRUE(pump_until([&] { return !meet(*app->frame("done"), *app->frame("confirm")); }, std::chrono::seconds(5)))
      << "done at " << app->frame("done")->x << ", confirm at " << app->frame("confirm")->x;
  if (hidden_meanwhile) {
    close_popup_window(*app, "done");
    ASSERT_TRUE(pump_until([&] { return !app->is_visible("done"); }));
  }
  close_popup_window(*app, "confirm");
  ASSERT_TRUE(pump_until([&] { return !app->is_visible("confirm"); }));
  if (hidden_meanwhile) route_popup(*app, "done", "done?id=c");
  EXPECT_TRUE(pump_until([&] { return app->is_visible("done") && app->frame("done")->x == home.x && app->frame("done")->y == home.y; },
                         std::chrono::seconds(5)))
      << app->frame("done")->x << "," << app->frame("done")->y;
}

// Values rather than testing::Bool: X11's headers, compiled beside this file in CI's batches,
// define Bool as a macro.
INSTANTIATE_TEST_SUITE_P(Windows, PopupAside, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "HiddenMeanwhile" : "ShownThroughout"; });

// While a file dialog of the main window is up (the list's export asks where to save), the
// popups do not float over it; answered, they float again.
TEST_F(Windows, PopupsStayUnderAFileDialogOfTheMainWindow) {
  app->set_window_event_handler([&](const framework::WindowEvent& e) {
    using Kind = framework::WindowEventKind;
    if (e.label == "main" && (e.kind == Kind::file_dialog_opened || e.kind == Kind::file_dialog_closed))
      main_file_dialog(*app, e.kind == Kind::file_dialog_opened);
  });
  unsigned long main = 0, done = 0;
  main_under_done_popup(*app, main, done);
  if (HasFatalFailure()) return;

  framework::FileDialogOptions options;
  options.kind = framework::FileDialogOptions::Kind::save;
  options.title = "Export the list";
  bool answered = false;
  app->show_file_dialog("main", options, [&](std::vector<std::string>) { answered = true; });
  unsigned long dialog = 0;
  ASSERT_TRUE(pump_until([&] {
    const auto found = test::viewable_windows("Export the list");
    dialog = found.empty() ? 0 : found.front();
    return dialog != 0;
  }, std::chrono::seconds(10)));
  EXPECT_TRUE(pump_until([&] { return !kept_above(done) && stands_above(dialog, done); }, std::chrono::seconds(5)))
      << xprop({"-root", "_NET_CLIENT_LIST_STACKING"});

  test::press_key("Escape");
  ASSERT_TRUE(pump_until([&] { return answered; }, std::chrono::seconds(10)));
  EXPECT_TRUE(pump_until([&] { return kept_above(done); }, std::chrono::seconds(5)));
}

TEST_F(Windows, WidgetTogglesInTheCornerWithItsReopenGuard) {
  toggle_widget(*app, std::nullopt);
  ASSERT_TRUE(app->has_window("widget"));
  // 1280 − 340 − 12, 800 − 60 − 92
  EXPECT_TRUE(frame_is("widget", {928, 648, 340, 92}));
  EXPECT_TRUE(pump_until([&] { return app->is_visible("widget"); }));

  // The page grows: the bottom edge stays. The window manager is given a moment to finish mapping
  // the window, as the page would take to report its height.
  test::pump_for(std::chrono::milliseconds(300));
  place_widget_window(*app, 300);
  EXPECT_TRUE(frame_is("widget", {928, 440, 340, 300}))
      << app->frame("widget")->x << "," << app->frame("widget")->y << " " << app->frame("widget")->width << "x"
      << app->frame("widget")->height;

  // Losing the focus hides it; the click that caused it does not bring it straight back.
  widget_focus_lost(*app);
  EXPECT_TRUE(pump_until([&] { return !app->is_visible("widget"); }));
  toggle_widget(*app, std::nullopt);
  test::pump_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(app->is_visible("widget"));
  test::pump_for(std::chrono::milliseconds(400));
  toggle_widget(*app, Point{640, 790});  // a tray at the bottom: the widget opens above the click
  EXPECT_TRUE(pump_until([&] { return app->is_visible("widget"); }));
  EXPECT_TRUE(frame_is("widget", {470, 460, 340, 300}))
      << app->frame("widget")->x << "," << app->frame("widget")->y << " " << app->frame("widget")->width << "x"
      << app->frame("widget")->height;

  // A toggle of the visible widget hides it and stamps the time.
  toggle_widget(*app, std::nullopt);
  EXPECT_TRUE(pump_until([&] { return !app->is_visible("widget"); }));
  EXPECT_GT(widget_hidden_at.load(), 0u);
}

}  // namespace
}  // namespace velloran::windows
