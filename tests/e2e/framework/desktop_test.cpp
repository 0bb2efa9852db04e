// A real window with a web view on the packed page: commands go through the page's message
// handler to a fake dispatcher and back, events come in through the window's queue.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "desktop_session.h"
#include "framework/application.h"
#include "windows/window_ops.h"
#include "support/need_tool.h"

namespace velloran::framework {
namespace {

using json = nlohmann::json;
using test::pump_until;

// Records every call; "ping" answers from another thread, "fail" rejects, "drop" never answers,
// "seen" is how the test's page script reports back.
class FakeDispatcher final : public CommandDispatcher {
 public:
  void dispatch(Invocation inv, Responder responder) override {
    std::lock_guard lock(mutex);
    calls.push_back({inv.command, inv.args, inv.window_label});
    if (inv.command == "ping") {
      std::thread([r = std::move(responder), n = inv.args.value("n", 0)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        r.resolve({{"pong", n + 1}});
      }).detach();
    } else if (inv.command == "fail") {
      responder.reject("Download not found");
    } else if (inv.command == "list_downloads") {
      if (list_fails) {
        responder.reject("The list could not be read");
      } else {
        // Long enough to reach the page in many pieces.
        std::string text = "[";
        for (int i = 0; i < 20000; ++i) text += (i ? ",{\"id\":\"" : "{\"id\":\"") + std::to_string(i) + "\"}";
        responder.resolve_json_text(text + "]");
      }
    } else if (inv.command == "echo") {
      // A string of `size` bytes starting with `text`, answered from another thread.
      std::string body = inv.args.value("text", std::string());
      const auto size = inv.args.value("size", std::size_t{0});
      if (body.size() < size) body.resize(size, 'x');
      std::thread([r = std::move(responder), body = std::move(body)]() mutable {
        r.resolve_json_text(json(body).dump());
      }).detach();
    } else if (inv.command == "seen") {
      seen.push_back(inv.args);
      responder.resolve(nullptr);
    }
    // "drop" and anything else: the responder goes out of scope unanswered.
  }

  std::vector<json> seen_where(const std::string& what) {
    std::lock_guard lock(mutex);
    std::vector<json> out;
    for (const auto& s : seen) {
      if (s.value("what", "") == what) out.push_back(s);
    }
    return out;
  }

  std::mutex mutex;
  bool list_fails = false;
  std::vector<Invocation> calls;
  std::vector<json> seen;
};

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    VL_NEED_TOOL(test::desktop_available(), "no display or session bus (xvfb-run, dbus-run-session missing?)");
    test::start_window_manager();
    app = std::make_unique<Application>(dispatcher);
  }
  void TearDown() override { app.reset(); }

  WindowAttributes main_window() {
    WindowAttributes a;
    a.label = "main";
    a.width = 900;
    a.height = 600;
    a.min_width = 860;
    a.min_height = 560;
    a.centered = true;
    return a;
  }

  FakeDispatcher dispatcher;
  std::unique_ptr<Application> app;
};

// Share of pixels of the root window that have the placeholder page's background colour.
double share_of_page_colour(const std::filesystem::path& png, int& distinct) {
  GdkPixbuf* shot = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!shot) return -1;
  const int w = gdk_pixbuf_get_width(shot), h = gdk_pixbuf_get_height(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
  const guchar* px = gdk_pixbuf_get_pixels(shot);
  long page = 0;
  std::set<std::uint32_t> colours;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const guchar* p = px + y * stride + x * channels;
      if (colours.size() < 1000) colours.insert(p[0] << 16 | p[1] << 8 | p[2]);
      if (p[0] == 0x1d && p[1] == 0x4e && p[2] == 0xd8) ++page;
    }
  }
  distinct = static_cast<int>(colours.size());
  g_object_unref(shot);
  return static_cast<double>(page) / (static_cast<double>(w) * h);
}

TEST_F(Desktop, PageLoadsFromThePackedAssetsAndIsDrawn) {
  ASSERT_TRUE(app->create_window(main_window()));
  app->evaluate_script("main", std::string(test::kReport) + "__report('loaded', {href: location.href, title: document.title,"
                                                      " bg: getComputedStyle(document.body).backgroundColor});");
  ASSERT_TRUE(pump_until([&] { return !dispatcher.seen_where("loaded").empty(); }));
  const auto loaded = dispatcher.seen_where("loaded").front()["value"];
  EXPECT_EQ(loaded["href"], "velloran://app/index.html");
  EXPECT_EQ(loaded["title"], "Velloran");
  EXPECT_EQ(loaded["bg"], "rgb(29, 78, 216)") << "the style sheet came from the packed assets";

  // Centred on the work area of the 1280 × 800 screen.
  const auto frame = app->frame("main");
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 900);
  EXPECT_EQ(frame->height, 600);
  EXPECT_TRUE(pump_until([&] { return app->frame("main")->x == 190 && app->frame("main")->y == 100; },
                         std::chrono::seconds(5)))
      << app->frame("main")->x << "," << app->frame("main")->y;

  // The web process paints a moment after the load; take screenshots until the page shows.
  const auto shot = test::artifacts_folder() / "framework-main-window.png";
  double share = 0;
  int distinct = 0;
  const bool painted = pump_until([&] {
    std::filesystem::remove(shot);
    gchar* argv[] = {const_cast<gchar*>("import"), const_cast<gchar*>("-window"), const_cast<gchar*>("root"),
                     const_cast<gchar*>(shot.c_str()), nullptr};
    gint status = -1;
    if (!g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, &status,
                      nullptr)) {
      return false;
    }
    share = share_of_page_colour(shot, distinct);
    test::pump_for(std::chrono::milliseconds(200));
    // The 900 × 600 page on a 1280 × 800 screen covers about half of it.
    return share > 0.4 && distinct > 2;
  }, std::chrono::seconds(15));
  EXPECT_TRUE(painted) << shot << ": page colour share " << share << ", " << distinct << " colours";
}

// Answers arrive as JSON text (the page parses them), so the parse below fails on anything else.
TEST_F(Desktop, CommandsAnswerThroughTheMessageHandler) {
  ASSERT_TRUE(app->create_window(main_window()));
  app->evaluate_script("main", std::string(test::kReport) + R"(
    const call = (command, args) => __h.postMessage({kind: 'invoke', command, args})
        .then(v => __report(command, {ok: JSON.parse(v)}), e => __report(command, {error: String(e && e.message || e)}));
    call('ping', {n: 41});
    call('fail', {});
    call('drop', {});
    __h.postMessage({kind: 'bogus'}).catch(e => __report('bogus', {error: String(e && e.message || e)}));
    __h.postMessage({kind: 'window', op: 'toggle_maximize'}).then(v => __report('window', {ok: JSON.parse(v)}));
  )");
  ASSERT_TRUE(pump_until([&] {
    return !dispatcher.seen_where("ping").empty() && !dispatcher.seen_where("fail").empty() &&
           !dispatcher.seen_where("drop").empty() && !dispatcher.seen_where("bogus").empty() &&
           !dispatcher.seen_where("window").empty();
  })) << dispatcher.seen.size();
  EXPECT_EQ(dispatcher.seen_where("ping").front()["value"], json({{"ok", {{"pong", 42}}}}));
  EXPECT_EQ(dispatcher.seen_where("fail").front()["value"], json({{"error", "Download not found"}}));
  EXPECT_EQ(dispatcher.seen_where("drop").front()["value"], json({{"error", kNoAnswerMessage}}));
  EXPECT_EQ(dispatcher.seen_where("bogus").front()["value"], json({{"error", "unknown message kind"}}));
  EXPECT_EQ(dispatcher.seen_where("window").front()["value"], json({{"ok", nullptr}}));
  std::lock_guard lock(dispatcher.mutex);
  for (const auto& call : dispatcher.calls) EXPECT_EQ(call.window_label, "main");
}

// Answers are strings made on the native side and read by the script engine twice over (here and
// in the web process). Hundreds of them, the same short one again and again between long unique
// ones that keep the engine's collector busy, must all arrive intact: an answer string made in a
// script context other than the web view's own was once freed twice this way, some seconds later.
// Also with every answer taking the way of one that comes after a long quiet spell.
TEST_F(Desktop, ManyAnswersLargeAndSmallArriveIntact) {
  ASSERT_TRUE(app->create_window(main_window()));
  const std::pair<bool, int> runs[] = {{false, 100}, {true, 20}};  // after a quiet spell; pairs of answers
  for (const auto& [after_quiet, pairs] : runs) {
    SCOPED_TRACE(after_quiet ? "after a quiet spell" : "right away");
    app->set_always_confirm_answer_context(after_quiet);
    app->evaluate_script("main", std::string(test::kReport) + R"(
      (async pairs => {
        const echo = args => __h.postMessage({kind: 'invoke', command: 'echo', args}).then(JSON.parse);
        let ok = 0, wrong = 0;
        for (let i = 0; i < pairs; ++i) {
          (await echo({text: 'the same answer'})) === 'the same answer' ? ++ok : ++wrong;
          const big = await echo({text: 'long ' + i + '.', size: 1 << 20});
          big.length === 1 << 20 && big.startsWith('long ' + i + '.') ? ++ok : ++wrong;
        }
        __report('echoes', {ok, wrong});
      })()" + std::to_string(pairs) + R"();
    )");
    ASSERT_TRUE(pump_until([&] { return !dispatcher.seen_where("echoes").empty(); }, std::chrono::seconds(60)));
    EXPECT_EQ(dispatcher.seen_where("echoes").front()["value"], json({{"ok", 2 * pairs}, {"wrong", 0}}));
    std::lock_guard lock(dispatcher.mutex);
    dispatcher.seen.clear();
  }
}

// The whole list can be fetched from the page's own address: the command's JSON as a document,
// its refusal as a failing status carrying the sentence; no other command is served there.
TEST_F(Desktop, TheListIsFetchedFromThePagesOwnAddress) {
  ASSERT_TRUE(app->create_window(main_window()));
  app->evaluate_script("main", std::string(test::kReport) + R"(
    window.__fetch = (what, path) => fetch(path, {cache: 'no-store'}).then(async r => {
      const text = await r.text();
      let value = text;
      try { value = JSON.parse(text); } catch {}
      __report(what, {status: r.status, type: r.headers.get('content-type'),
                      count: Array.isArray(value) ? value.length : -1,
                      last: Array.isArray(value) ? value[value.length - 1] : value});
    }, () => __report(what, {refused: true}));
    __fetch('list', '/call/list_downloads');
    __fetch('other', '/call/remove');
  )");
  ASSERT_TRUE(pump_until([&] {
    return !dispatcher.seen_where("list").empty() && !dispatcher.seen_where("other").empty();
  })) << dispatcher.seen.size();
  EXPECT_EQ(dispatcher.seen_where("list").front()["value"],
            json({{"status", 200}, {"type", "application/json"}, {"count", 20000}, {"last", {{"id", "19999"}}}}));
  EXPECT_EQ(dispatcher.seen_where("other").front()["value"], json({{"refused", true}}));

  {
    std::lock_guard lock(dispatcher.mutex);
    dispatcher.list_fails = true;
  }
  app->evaluate_script("main", "__fetch('refused', '/call/list_downloads');");
  ASSERT_TRUE(pump_until([&] { return !dispatcher.seen_where("refused").empty(); }));
  EXPECT_EQ(dispatcher.seen_where("refused").front()["value"],
            json({{"status", 500}, {"type", "text/plain; charset=utf-8"}, {"count", -1},
                  {"last", "The list could not be read"}}));
  std::lock_guard lock(dispatcher.mutex);
  for (const auto& call : dispatcher.calls) EXPECT_EQ(call.window_label, "main");
}

TEST_F(Desktop, EventsKeepEachEmittersOrderAndWaitForThePage) {
  ASSERT_TRUE(app->create_window(main_window()));
  // Queued before the page has loaded: the listener and the first events run once it has.
  app->evaluate_script("main", std::string(test::kReport) +
                                   "window.__velloranEmit = (name, payload) => __report('event', {name, payload});");
  Application::emit_to("main", "early", json{{"n", 0}});
  constexpr int kPerThread = 60;
  std::vector<std::thread> emitters;
  for (int t = 0; t < 3; ++t) {
    emitters.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) Application::emit_all("tick", json{{"thread", t}, {"i", i}});
    });
  }
  for (auto& e : emitters) e.join();
  Application::emit_to("nobody", "lost", nullptr);  // a missing window is not an error
  ASSERT_TRUE(pump_until([&] { return dispatcher.seen_where("event").size() == 1 + 3 * kPerThread; }))
      << dispatcher.seen_where("event").size();
  const auto events = dispatcher.seen_where("event");
  EXPECT_EQ(events.front()["value"], json({{"name", "early"}, {"payload", {{"n", 0}}}}));
  int next[3] = {0, 0, 0};
  for (std::size_t k = 1; k < events.size(); ++k) {
    const auto& p = events[k]["value"]["payload"];
    const int t = p["thread"];
    EXPECT_EQ(p["i"], next[t]) << "thread " << t;
    next[t] = p["i"].get<int>() + 1;
  }
}

// The widget shown again announces it to every window, not only to itself.
TEST_F(Desktop, WidgetShownAgainTellsEveryWindow) {
  ASSERT_TRUE(app->create_window(main_window()));
  app->evaluate_script("main", std::string(test::kReport) +
                                   "window.__velloranEmit = (name, payload) => __report('event', {name, payload});");
  windows::show_widget_flyout(*app, std::nullopt);  // built: nothing to announce
  ASSERT_TRUE(pump_until([&] { return app->has_window("widget"); }));
  windows::show_widget_flyout(*app, std::nullopt);
  ASSERT_TRUE(pump_until([&] { return !dispatcher.seen_where("event").empty(); }));
  const auto events = dispatcher.seen_where("event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["value"], json({{"name", "flyout:open"}, {"payload", nullptr}}));
}

TEST_F(Desktop, PageCannotNavigateAwayOrRunEval) {
  ASSERT_TRUE(app->create_window(main_window()));
  app->evaluate_script("main", std::string(test::kReport) + R"(
    let evalResult;
    try { eval('1'); evalResult = 'allowed'; } catch (e) { evalResult = 'blocked'; }
    __report('eval', evalResult);
    location.href = 'file:///etc/passwd';
  )");
  ASSERT_TRUE(pump_until([&] { return !dispatcher.seen_where("eval").empty(); }));
  EXPECT_EQ(dispatcher.seen_where("eval").front()["value"], "blocked");
  test::pump_for(std::chrono::milliseconds(500));
  app->evaluate_script("main", std::string(test::kReport) + "__report('where', location.href);");
  ASSERT_TRUE(pump_until([&] { return !dispatcher.seen_where("where").empty(); }));
  EXPECT_EQ(dispatcher.seen_where("where").front()["value"], "velloran://app/index.html");
}

TEST_F(Desktop, WindowsByLabelWithPopupAttributesAndCloseRequests) {
  std::vector<WindowEvent> events;
  app->set_window_event_handler([&](const WindowEvent& e) { events.push_back(e); });
  ASSERT_TRUE(app->create_window(main_window()));
  WindowAttributes popup;
  popup.label = "done";
  popup.route = "done?id=7";
  popup.width = 396;
  popup.height = 220;
  popup.resizable = false;
  popup.transparent = true;
  popup.always_on_top = true;
  popup.skip_taskbar = true;
  popup.focus_on_show = false;
  popup.position = std::pair{442, 200};
  ASSERT_TRUE(app->create_window(popup));
  EXPECT_FALSE(app->create_window(popup)) << "one window per label";
  EXPECT_EQ(app->window_labels(), (std::vector<std::string>{"done", "main"}));

  app->evaluate_script("done", std::string(test::kReport) + "__report('route', location.hash);");
  ASSERT_TRUE(pump_until([&] { return !dispatcher.seen_where("route").empty(); }));
  EXPECT_EQ(dispatcher.seen_where("route").front()["value"], "#done?id=7");
  ASSERT_TRUE(pump_until([&] {
    auto f = app->frame("done");
    return f && f->x == 442 && f->y == 200;
  }, std::chrono::seconds(5))) << app->frame("done")->x << "," << app->frame("done")->y;

  // The page's close asks the owner, which decides; the window is never destroyed by it.
  app->evaluate_script("done", "window.webkit.messageHandlers.velloran.postMessage({kind: 'window', op: 'close'});");
  ASSERT_TRUE(pump_until([&] {
    for (const auto& e : events) {
      if (e.label == "done" && e.kind == WindowEventKind::close_requested) return true;
    }
    return false;
  }));
  EXPECT_TRUE(app->has_window("done"));
  app->hide("done");
  EXPECT_FALSE(app->is_visible("done"));
  app->set_size("done", 396, 640);
  app->show("done");
  EXPECT_TRUE(pump_until([&] { return app->frame("done")->height == 640; }, std::chrono::seconds(5)));
  // The page's window buttons: maximize fills the screen and back; minimize and restore.
  app->evaluate_script("main", "window.webkit.messageHandlers.velloran.postMessage({kind: 'window', op: 'toggle_maximize'});");
  EXPECT_TRUE(pump_until([&] { return app->frame("main")->width == 1280; }, std::chrono::seconds(5)))
      << app->frame("main")->width;
  app->toggle_maximize("main");
  EXPECT_TRUE(pump_until([&] { return app->frame("main")->width == 900; }, std::chrono::seconds(5)))
      << app->frame("main")->width;
  app->evaluate_script("main", "window.webkit.messageHandlers.velloran.postMessage({kind: 'window', op: 'minimize'});");
  EXPECT_TRUE(pump_until([&] { return app->is_minimized("main"); }, std::chrono::seconds(5)));
  app->unminimize("main");
  EXPECT_TRUE(pump_until([&] { return !app->is_minimized("main"); }, std::chrono::seconds(5)));

  // The minimum size holds against a smaller request.
  app->set_size("main", 300, 200);
  test::pump_for(std::chrono::milliseconds(500));
  EXPECT_GE(app->frame("main")->width, 860);
  EXPECT_GE(app->frame("main")->height, 560);

  // Operations on a missing label do nothing.
  app->show("nope");
  app->set_size("nope", 1, 1);
  EXPECT_FALSE(app->is_visible("nope"));
}

// The web processes this test process started (WebKit names them by their program).
int own_web_processes() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos || text.find("(WebKitWebProces") == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    long parent = 0;
    rest >> state >> parent;
    if (parent == static_cast<long>(getpid())) ++count;
  }
  return count;
}

TEST_F(Desktop, EveryWindowSharesOneWebProcess) {
  ASSERT_TRUE(app->create_window(main_window()));
  for (const char* label : {"done", "widget", "confirm"}) {
    WindowAttributes popup;
    popup.label = label;
    popup.route = label;
    popup.width = 396;
    popup.height = 220;
    popup.transparent = true;
    ASSERT_TRUE(app->create_window(popup));
  }
  for (const char* label : {"main", "done", "widget", "confirm"}) {
    app->evaluate_script(label, std::string(test::kReport) + "__report('loaded', location.hash);");
  }
  ASSERT_TRUE(pump_until([&] { return dispatcher.seen_where("loaded").size() == 4; }));
  EXPECT_EQ(own_web_processes(), 1);
}

TEST_F(Desktop, WorkPostedAfterExitIsDropped) {
  bool ran = false, exit_handler = false;
  app->set_exit_handler([&] { exit_handler = true; });
  EXPECT_TRUE(Application::run_window_op([&](Application& a) {
    ran = true;
    a.exit(3);
  }));
  EXPECT_EQ(app->run(), 3);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(exit_handler);
  EXPECT_FALSE(Application::run_window_op([](Application&) {}));
}

}  // namespace
}  // namespace velloran::framework
