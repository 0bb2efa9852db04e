// Dialogs, message boxes, clipboard, notifications and the file manager, each against the real
// desktop service or a small stand-in of our own on the session bus.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "desktop_session.h"
#include "fake_services.h"
#include "framework/application.h"
#include "framework/clipboard.h"
#include "framework/notifications.h"
#include "framework/opener.h"
#include "support/need_tool.h"

namespace velloran::framework {
namespace {

using json = nlohmann::json;
using test::pump_until;

// Runs an Application with one page in a window labelled "main" and checks what the desktop makes
// of its requests. Scripts evaluated in the page answer through __report, which reaches the
// dispatcher as the command "seen" and leaves a value under a key. The test body plays the user
// and the desktop: it finds the GTK dialog and answers it, or stands in for a service on the bus.
// Much of this needs the main loop to turn on the test's own thread, so a test starts an action,
// pumps until a condition holds and only then compares.
class ReportingDispatcher final : public CommandDispatcher {
 public:
  // A later report under the same key replaces the earlier one. Commands other than "seen" are
  // resolved with null as well, so the sender gets an answer either way.
  void dispatch(Invocation inv, Responder responder) override {
    if (inv.command == "seen") seen[inv.args.value("what", "")] = inv.args["value"];
    responder.resolve(nullptr);
  }
  // Keys stay for the whole test, and waiting means checking that a key exists. Each wait
  // therefore needs a key not reported before, as "c1", "c2" and "c3" do.
  std::map<std::string, json> seen;
};

// Gives the visible dialog of type T, or null when there is none; with several, the last in GTK's
// list wins. T has to be one of the two types tested below, since another type matches neither
// branch.
template <typename T>
T* find_toplevel() {
  T* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* i = all; i; i = i->next) {
    // Both branches are compiled for either T; the is_same_v term is false in the one meant for
    // the other type, so a file chooser is not handed out as a message box.
    if (G_TYPE_CHECK_INSTANCE_TYPE(i->data, GTK_TYPE_MESSAGE_DIALOG) && std::is_same_v<T, GtkMessageDialog> &&
        gtk_widget_get_visible(GTK_WIDGET(i->data))) {
      found = reinterpret_cast<T*>(i->data);
    }
    if (G_TYPE_CHECK_INSTANCE_TYPE(i->data, GTK_TYPE_FILE_CHOOSER_DIALOG) && std::is_same_v<T, GtkFileChooserDialog> &&
        gtk_widget_get_visible(GTK_WIDGET(i->data))) {
      found = reinterpret_cast<T*>(i->data);
    }
  }
  // Frees the list but not the windows in it. The pointer returned is borrowed and holds only
  // until the dialog is destroyed.
  g_list_free(all);
  return found;
}

std::string message_text(GtkMessageDialog* dialog) {
  gchar* text = nullptr;
  // g_object_get hands over a copy of the string, which is freed below once it is in `out`; a null
  // text becomes "".
  g_object_get(dialog, "text", &text, nullptr);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

class Services : public ::testing::Test {
 protected:
  void SetUp() override {
    VL_NEED_TOOL(test::desktop_available(), "no display or session bus");
    test::start_window_manager();
    app = std::make_unique<Application>(dispatcher);
    WindowAttributes main;
    main.label = "main";
    ASSERT_TRUE(app->create_window(main));
    app->evaluate_script("main", std::string(test::kReport) + "__report('ready', true);");
    // Scripts of the tests use the __report set up here, so none runs before the page has proved
    // that a report gets through. A failed assertion in SetUp keeps the test body from running.
    ASSERT_TRUE(pump_until([&] { return dispatcher.seen.count("ready"); }));
  }
  // Declared before `app`, which works with this very object: members are destroyed in reverse
  // order, so the application goes first.
  ReportingDispatcher dispatcher;
  std::unique_ptr<Application> app;
};

TEST_F(Services, PageAlertAndConfirmAreNativeMessageBoxes) {
  struct Case {
    const char* script;
    gint response;
    json expected;
  } cases[] = {
      {"__report('c1', confirm('Delete 3 files?'))", GTK_RESPONSE_OK, true},
      {"__report('c2', confirm('Delete 3 files?'))", GTK_RESPONSE_CANCEL, false},
      {"__report('c3', confirm('Delete 3 files?'))", GTK_RESPONSE_DELETE_EVENT, false},
      {"alert('Delete 3 files?'); __report('a1', 'after')", GTK_RESPONSE_OK, "after"},
  };
  // The script stands still inside confirm or alert until the box is answered, so its report can
  // only follow the response below. Closing the box (DELETE_EVENT) counts as a refusal, like
  // Cancel.
  for (const auto& c : cases) {
    app->evaluate_script("main", c.script);
    GtkMessageDialog* box = nullptr;
    ASSERT_TRUE(pump_until([&] { return (box = find_toplevel<GtkMessageDialog>()) != nullptr; })) << c.script;
    EXPECT_EQ(message_text(box), "Delete 3 files?");
    gtk_dialog_response(GTK_DIALOG(box), c.response);
    // The opening __report(' is ten characters long, so substr(10, 2) cuts "c1" out of the first
    // script. The alert script starts differently and is recognised by its 'a1' instead.
    const std::string key = std::string(c.script).find("'a1'") != std::string::npos ? "a1" : std::string(c.script).substr(10, 2);
    ASSERT_TRUE(pump_until([&] { return dispatcher.seen.count(key); })) << c.script;
    EXPECT_EQ(dispatcher.seen[key], c.expected) << c.script;
  }
}

TEST_F(Services, PageOpenDialogGivesThePickedPathOrNull) {
  const auto folder = test::artifacts_folder() / "dialog";
  std::filesystem::create_directories(folder);
  const auto file = folder / "a.torrent";
  std::ofstream(file) << "d4:infoe";
  struct Case {
    const char* key;
    bool accept;
    json expected;
  } cases[] = {{"picked", true, file.string()}, {"cancelled", false, nullptr}};
  for (const auto& c : cases) {
    // dump() turns the folder into a quoted, escaped literal that can stand in the script. The
    // answer `v` is itself JSON text: parsed, it is the path as a string, or null after a cancel.
    app->evaluate_script("main", "__h.postMessage({kind: 'open_dialog', options: {title: 'Open torrent', defaultPath: " +
                                     json(folder.string()).dump() +
                                     ", filters: [{name: 'Torrents', extensions: ['torrent']}]}})"
                                     ".then(v => __report('" + c.key + "', JSON.parse(v)));");
    GtkFileChooserDialog* dialog = nullptr;
    ASSERT_TRUE(pump_until([&] { return (dialog = find_toplevel<GtkFileChooserDialog>()) != nullptr; }));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Open torrent");
    if (c.accept) {
      // The chooser reads the folder in the background; select once the file is listed.
      ASSERT_TRUE(pump_until([&] {
        // Asked again on each turn, because a selection made before the file is listed may not
        // take; it counts only when the chooser names the same path back.
        gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), file.c_str());
        gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        const bool ok = chosen && file == chosen;
        g_free(chosen);
        return ok;
      }, std::chrono::seconds(10)));
    }
    gtk_dialog_response(GTK_DIALOG(dialog), c.accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(pump_until([&] { return dispatcher.seen.count(c.key); })) << c.key;
    EXPECT_EQ(dispatcher.seen[c.key], c.expected);
  }
}

TEST_F(Services, ClipboardTextRoundTrips) {
  for (const std::string text : {"magnet:?xt=urn:btih:0123456789abcdef", "h\xc3\xa9llo \xe2\x9c\x93", ""}) {
    write_clipboard_text(text);
    std::optional<std::string> read;
    bool done = false;
    // `done` is kept apart from `read`, because an empty optional is an answer too and could not
    // be told from no answer yet.
    read_clipboard_text([&](std::optional<std::string> t) {
      read = std::move(t);
      done = true;
    });
    ASSERT_TRUE(pump_until([&] { return done; }));
    EXPECT_EQ(read.value_or("<none>"), text);
  }
}

TEST_F(Services, FocusRulesOfPopups) {
  std::vector<WindowEvent> events;
  app->set_window_event_handler([&](const WindowEvent& e) { events.push_back(e); });
  // Searches the whole history, so it stays true once the label has gained focus, even if the
  // focus has moved on since.
  auto focus_moved_to = [&](const std::string& label) {
    for (const auto& e : events) {
      if (e.label == label && e.kind == WindowEventKind::focus_gained) return true;
    }
    return false;
  };
  // Gives the focus a known place first, so that the popups have something to take it from.
  WindowAttributes user_window;
  user_window.label = "user";
  ASSERT_TRUE(app->create_window(user_window));
  ASSERT_TRUE(pump_until([&] { return focus_moved_to("user"); }, std::chrono::seconds(5)));

  WindowAttributes done;
  done.label = "done";
  done.width = 396;
  done.height = 220;
  done.always_on_top = true;
  done.skip_taskbar = true;
  done.focus_on_show = false;
  ASSERT_TRUE(app->create_window(done));
  // An event that must not come cannot be waited for, so the loop runs for a fixed 1.5 seconds,
  // time enough for a wrong focus change to show.
  test::pump_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(app->is_visible("done"));
  EXPECT_FALSE(focus_moved_to("done")) << "the done popup leaves the focus where it was";

  // Copied from `done`, so that apart from the label only focus_on_show differs and the different
  // outcome comes down to that flag.
  WindowAttributes confirm = done;
  confirm.label = "confirm";
  confirm.focus_on_show = true;
  ASSERT_TRUE(app->create_window(confirm));
  EXPECT_TRUE(pump_until([&] { return focus_moved_to("confirm"); }, std::chrono::seconds(5)))
      << "the confirm popup takes the focus";
}

using test::FakeService;

TEST_F(Services, NotificationBodyReachesTheServerEscaped) {
  test::NotificationServer server;
  // The call waits for the server's answer, which this thread's loop delivers: call from another.
  std::atomic<int> result{-1};
  // -1 means still running; the call's outcome turns it into 1 or 0. Joining before that would
  // stop the loop that has to answer the call.
  std::thread caller([&] { result = show_notification("Download complete", "a<b>&c.zip") ? 1 : 0; });
  ASSERT_TRUE(pump_until([&] { return result.load() >= 0; }));
  caller.join();
  EXPECT_EQ(result.load(), 1);
  // The summary arrives as given, while in the body < becomes &lt;, > becomes &gt; and & becomes
  // &amp;.
  EXPECT_EQ(server.seen(), (std::vector<std::pair<std::string, std::string>>{{"Download complete", "a&lt;b&gt;&amp;c.zip"}}));
}

TEST_F(Services, NotificationWithoutServerFailsQuietly) {
  std::atomic<int> result{-1};
  std::thread caller([&] { result = show_notification("Download complete", "x") ? 1 : 0; });
  // No server is created in this test. The wait may last up to 60 seconds but ends as soon as the
  // call comes back, which it must do with false.
  ASSERT_TRUE(pump_until([&] { return result.load() >= 0; }, std::chrono::seconds(60)));
  caller.join();
  EXPECT_EQ(result.load(), 0);
}

TEST_F(Services, SoundsNeverFailTheCaller) {
  // No sound server runs here: asking must neither throw nor block.
  for (const char* alias : {"SystemAsterisk", "SystemHand", "NoSuchAlias", ""}) EXPECT_NO_THROW(play_alias_sound(alias));
}

// GDBus checks incoming calls against this description, so the handler gets ShowItems only with a
// string list and a string. There is no out argument, hence its null return, sent as an empty
// reply.
constexpr const char* kFileManagerXml = R"xml(<node><interface name="org.freedesktop.FileManager1">
 <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>)xml";

TEST_F(Services, RevealAsksTheFileManagerToShowTheItem) {
  std::vector<std::string> uris;
  // Created after `uris`, which its handler fills, and so destroyed before it.
  FakeService manager("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", kFileManagerXml,
                      [&](const std::string& method, GVariant* params, const std::string&) -> GVariant* {
                        if (method == "ShowItems") {
                          GVariant* list = g_variant_get_child_value(params, 0);
                          for (gsize i = 0; i < g_variant_n_children(list); ++i) {
                            const gchar* u = nullptr;
                            // "&s" borrows the text from the message; emplace_back makes the copy
                            // that outlives the call.
                            g_variant_get_child(list, i, "&s", &u);
                            uris.emplace_back(u);
                          }
                          g_variant_unref(list);
                        }
                        return nullptr;
                      });
  reveal_in_folder("/tmp/velloran downloads/a#b.zip");
  ASSERT_TRUE(pump_until([&] {
    // Locked anew for each check and released between them: the handler runs on this same thread's
    // loop and takes the same mutex, so holding it while pumping would deadlock.
    std::lock_guard lock(manager.mutex);
    return !uris.empty();
  }));
  std::lock_guard lock(manager.mutex);
  // The space must arrive as %20 and the # as %23; left bare, the # would start a fragment and cut
  // the name short at "a".
  EXPECT_EQ(uris, std::vector<std::string>{"file:///tmp/velloran%20downloads/a%23b.zip"});
}

// With no file manager on the bus the folder goes to its default program; when there is none
// either, the caller gets the desktop's sentence, so that the page can show it.
TEST_F(Services, RevealThatNothingCanShowReportsTheDesktopsError) {
  // A program for folders would make the reveal succeed and leave no error to look at, so the test
  // is skipped there.
  if (GAppInfo* folders = g_app_info_get_default_for_type("inode/directory", FALSE)) {
    g_object_unref(folders);
    GTEST_SKIP() << "this desktop has a program for folders";
  }
  const auto folder = test::artifacts_folder() / "reveal";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "a.zip") << "zip";
  // The outer optional says whether the callback has run, the inner one whether it brought an
  // error. An empty inner value means the folder was shown.
  std::optional<std::optional<std::string>> answer;
  reveal_in_folder((folder / "a.zip").string(), [&](std::optional<std::string> error) { answer = std::move(error); });
  ASSERT_TRUE(pump_until([&] { return answer.has_value(); }, std::chrono::seconds(10)));
  ASSERT_TRUE(answer->has_value()) << "reported as shown";
  EXPECT_FALSE((*answer)->empty());
  // Opening the folder directly yields the sentence to compare with, so the test does not depend
  // on the desktop's wording or language.
  const auto direct = open_with_default(folder.string());
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(**answer, *direct);
}

// Null means no chooser is on screen, so the same search serves to wait for the dialog and to wait
// until it has gone.
GtkWidget* visible_app_chooser() {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* i = all; i; i = i->next) {
    if (GTK_IS_APP_CHOOSER_DIALOG(i->data) && gtk_widget_get_visible(GTK_WIDGET(i->data))) found = GTK_WIDGET(i->data);
  }
  g_list_free(all);
  return found;
}

// "Open with" asks which program to use, for the file's own content type; cancelling leaves
// nothing open and nothing started.
TEST_F(Services, OpenWithShowsTheApplicationChooserForTheContentType) {
  const auto folder = test::artifacts_folder() / "open-with";
  std::filesystem::create_directories(folder);
  // Name and content point to the same type in both cases, so the expected type holds whichever of
  // them the lookup goes by.
  const struct {
    const char* name;
    const char* bytes;
    const char* type;
  } cases[] = {{"notes.txt", "plain text\n", "text/plain"}, {"page.html", "<!doctype html><p>x", "text/html"}};
  for (const auto& c : cases) {
    std::ofstream(folder / c.name) << c.bytes;
    show_open_with_dialog((folder / c.name).string());
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(pump_until([&] { return (dialog = visible_app_chooser()) != nullptr; })) << c.name;
    gchar* type = gtk_app_chooser_get_content_type(GTK_APP_CHOOSER(dialog));
    EXPECT_STREQ(type, c.type) << c.name;
    g_free(type);
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    // Waiting for the dialog to go also keeps the next round from picking up this one in place of
    // its own.
    EXPECT_TRUE(pump_until([&] { return visible_app_chooser() == nullptr; })) << c.name;
  }
}

}  // namespace
}  // namespace velloran::framework
