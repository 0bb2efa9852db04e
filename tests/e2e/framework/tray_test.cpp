// The tray icon against a tray host of our own on the session bus.
#include <gio/gio.h>

#include <thread>

#include <gtest/gtest.h>

#include "desktop_session.h"
#include "fake_services.h"
#include "framework/tray.h"
#include "log/log.h"
#include "support/need_tool.h"

namespace velloran::framework {
namespace {

using test::pump_until;

using FakeWatcher = test::TrayWatcher;

// The three callbacks hold references to the caller's vectors, so those must outlive the tray.
// Both tests declare them before it, which makes them be destroyed after it.
TrayOptions menu_options(std::vector<TrayEvent>& clicks, std::vector<std::string>& items, std::vector<bool>& hosts) {
  TrayOptions o;
  // An entry with an empty id and label is a separator. The two here come back as "-" when the
  // layout is read below.
  o.menu = {{"open", "Open Velloran"}, {"widget", "Show downloads"}, {"", ""},
            {"pause_all", "Pause all"}, {"resume_all", "Resume all"}, {"folder", "Open downloads folder"},
            {"", ""}, {"quit", "Quit"}};
  o.on_icon = [&](const TrayEvent& e) { clicks.push_back(e); };
  o.on_menu = [&](const std::string& id) { items.push_back(id); };
  o.on_host_changed = [&](bool present) { hosts.push_back(present); };
  return o;
}

TEST(Tray, RegistersWithTheHostAndAnswersClicksAndMenu) {
  VL_NEED_TOOL(test::desktop_available(), "no session bus");
  // The host exists before the tray does, so the tray's first report is already "present" and
  // hosts ends up as {true}, with no false before it.
  FakeWatcher watcher;
  std::vector<TrayEvent> clicks;
  std::vector<std::string> items;
  std::vector<bool> hosts;
  std::string error;
  auto tray = Tray::create(menu_options(clicks, items, hosts), error);
  ASSERT_TRUE(tray) << error;
  ASSERT_TRUE(pump_until([&] { return tray->host_present(); }));
  // Comparing the whole list also catches a second registration of the same tray.
  ASSERT_EQ(watcher.registered_services(), std::vector<std::string>{tray->bus_name()});
  EXPECT_EQ(hosts, std::vector<bool>{true});

  // What a host reads of the icon.
  const std::string item = tray->bus_name();
  // The reply is a tuple holding one boxed value. Unpacking "v" gives a new reference, so the
  // reply can be dropped here while the caller has to unref what is returned.
  auto property = [&](const char* name) {
    GVariant* reply = watcher.call(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                                   g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    EXPECT_TRUE(reply) << name;
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    g_variant_unref(reply);
    return boxed;
  };
  // The host's calls are answered by the loop of this thread, so call from another thread.
  GVariant* title = nullptr;
  GVariant* tooltip = nullptr;
  GVariant* menu_path = nullptr;
  GVariant* pixmaps = nullptr;
  std::thread host([&] {
    title = property("Title");
    tooltip = property("ToolTip");
    menu_path = property("Menu");
    // Asked for last: once pixmaps is set, the other three have been assigned too. That is why the
    // wait below looks at this one alone.
    pixmaps = property("IconPixmap");
  });
  ASSERT_TRUE(pump_until([&] { return pixmaps != nullptr; }));
  host.join();
  EXPECT_STREQ(g_variant_get_string(title, nullptr), "Velloran");
  const gchar* tip_title = nullptr;
  // Child 2 of the tooltip is its title, after the icon name and the icon images. "&s" borrows the
  // text from the variant, so the variant must stay alive until the comparison is done.
  g_variant_get_child(tooltip, 2, "&s", &tip_title);
  EXPECT_STREQ(tip_title, "Velloran");
  EXPECT_STREQ(g_variant_get_string(menu_path, nullptr), "/MenuBar");

  // A new tooltip is what the host reads next.
  tray->set_tooltip("Velloran \xE2\x80\x94 2 downloading");
  GVariant* changed = nullptr;
  std::thread reread([&] { changed = property("ToolTip"); });
  ASSERT_TRUE(pump_until([&] { return changed != nullptr; }));
  reread.join();
  g_variant_get_child(changed, 2, "&s", &tip_title);
  EXPECT_STREQ(tip_title, "Velloran \xE2\x80\x94 2 downloading");
  // Released only now because tip_title points into it.
  g_variant_unref(changed);
  EXPECT_EQ(g_variant_n_children(pixmaps), 3u);
  for (GVariant* v : {title, tooltip, menu_path, pixmaps}) g_variant_unref(v);

  // Clicks: a left click with its position; two quick ones are also a double click; the
  // context-menu request is told apart.
  std::thread clicker([&] {
    watcher.call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 1200, 790));
    watcher.call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ContextMenu", g_variant_new("(ii)", 5, 6));
    // Keeps the first Activate apart from the two that follow. Without the pause it could be
    // paired with the next one as a double click.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    watcher.call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 10, 20));
    watcher.call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 10, 20));
  });
  // Four calls make five events: left, context, left, then left and double_left for the last
  // Activate. The exact count after the join catches any extra one.
  ASSERT_TRUE(pump_until([&] { return clicks.size() >= 5; }));
  clicker.join();
  ASSERT_EQ(clicks.size(), 5u);
  EXPECT_EQ(clicks[0].click, TrayClick::left);
  EXPECT_EQ(clicks[0].x, 1200);
  EXPECT_EQ(clicks[0].y, 790);
  EXPECT_EQ(clicks[1].click, TrayClick::context);
  EXPECT_EQ(clicks[2].click, TrayClick::left);
  EXPECT_EQ(clicks[3].click, TrayClick::left);
  EXPECT_EQ(clicks[4].click, TrayClick::double_left);

  // The menu as the host reads it, and a click on "Quit".
  GVariant* layout = nullptr;
  std::thread reader([&] {
    // Parent 0 is the root, depth -1 asks for the whole tree, and the empty list of names asks for
    // every property.
    layout = watcher.call(item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  });
  ASSERT_TRUE(pump_until([&] { return layout != nullptr; }));
  reader.join();
  // The reply is the layout's revision, then the root node. A node is its id, its properties and
  // its children, hence child 2 below.
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<std::string> labels;
  gint quit_id = -1;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Children travel as an array of variants, so each is unboxed before its id and properties can
    // be read.
    GVariant* child = g_variant_get_variant(g_variant_get_child_value(children, i));
    gint id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    props = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    const gchar* type = nullptr;
    if (g_variant_lookup(props, "type", "&s", &type) && std::string_view(type) == "separator") {
      labels.emplace_back("-");
    } else if (g_variant_lookup(props, "label", "&s", &label)) {
      labels.emplace_back(label);
      // The tray hands out the numeric ids, so the one to click is found by its label. It stays -1
      // if there is no such item, and the assertion below stops before a click is sent.
      if (std::string_view(label) == "Quit") quit_id = id;
    }
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Open Velloran", "Show downloads", "-", "Pause all", "Resume all",
                                              "Open downloads folder", "-", "Quit"}));
  ASSERT_GE(quit_id, 0);
  std::thread quitter([&] {
    // The host clicks by number; on_menu must receive the string id given in the options, "quit".
    GVariant* r = watcher.call(item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", quit_id, "clicked", g_variant_new_string(""), 0u));
    if (r) g_variant_unref(r);
  });
  ASSERT_TRUE(pump_until([&] { return !items.empty(); }));
  quitter.join();
  EXPECT_EQ(items, std::vector<std::string>{"quit"});
}

TEST(Tray, WithoutAHostItSaysSoOnce) {
  VL_NEED_TOOL(test::desktop_available(), "no session bus");
  log::ScopedCapture capture;
  std::vector<TrayEvent> clicks;
  std::vector<std::string> items;
  std::vector<bool> hosts;
  std::string error;
  auto first = Tray::create(menu_options(clicks, items, hosts), error);
  ASSERT_TRUE(first) << error;
  // Waits for the report itself: host_present() could be false simply because no answer has come
  // yet.
  ASSERT_TRUE(pump_until([&] { return !hosts.empty(); }));
  EXPECT_FALSE(first->host_present());
  EXPECT_EQ(hosts, std::vector<bool>{false});
  first.reset();
  auto second = Tray::create(menu_options(clicks, items, hosts), error);
  // Both trays write to the same vector, so the second one's report is element two.
  ASSERT_TRUE(pump_until([&] { return hosts.size() == 2; }));
  int lines = 0;
  // Both trays found no host, yet one line is expected: the notice is held back across Tray
  // objects, not per object.
  for (const auto& l : capture.lines()) lines += l.text.starts_with("no tray host is running") ? 1 : 0;
  EXPECT_EQ(lines, 1);

  // A host that appears later gets the icon.
  FakeWatcher watcher;
  // The same tray object has to notice the new host and register. The list then holds its name
  // alone, with nothing left of the first tray.
  ASSERT_TRUE(pump_until([&] { return second->host_present(); }));
  EXPECT_EQ(watcher.registered_services(), std::vector<std::string>{second->bus_name()});
}

}  // namespace
}  // namespace velloran::framework
