// The dispatcher: names, argument errors with their exact texts, the add-request reader, and
// the small inline commands.
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "commands_fixture.h"
#include "manager/torrent.h"

namespace velloran::testing {
namespace {

using nlohmann::json;

// Sends commands by name through a dispatcher over a real manager and checks the exact answer,
// error text or side effect. Most checks go through the inherited helpers, which block until the
// responder has been called, so the manager's list, the desktop fake and the files on disk can be
// read right after. Where a command must stay unanswered for a while, or needs another dispatcher,
// the test calls dispatch itself with its own promise. Arguments are read before a command acts,
// so many tests end by checking that a refused command left the list empty.
class Dispatcher : public CommandsFixture {};

// Names match exactly, with no trimming or change of case. The name is quoted back untouched, so
// "pause " yields "Command pause  not found" with two spaces.
TEST_F(Dispatcher, UnknownNamesAreRejectedAsSent) {
  for (const std::string name : {"Pause", "pause ", "list", "", "list_downloads_"}) {
    EXPECT_EQ(error(name), "Command " + name + " not found");
  }
  // A static lookup: it tells whether a name is known without a dispatcher and without running the
  // command.
  EXPECT_FALSE(commands::Dispatcher::is_command("Pause"));
  EXPECT_TRUE(commands::Dispatcher::is_command("set_description"));
}

TEST_F(Dispatcher, ArgumentErrors) {
  // A payload is either JSON or raw bytes. Bytes have no keys to look up, so they get a text of
  // their own instead of the missing key one.
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  // An argument can fail in three ways: its key is missing, its type is wrong, or its number is
  // out of range. For a u32, 1.5 is a wrong type, while -1 and 4294967296 (one past the largest
  // u32) are integers with a wrong value. A payload that is an array counts as one without the
  // key. Each text names the argument and the command, so a renamed argument changes its text
  // here.
  const struct {
    std::string command;
    commands::Payload payload;
    std::string text;
  } cases[] = {
      {"pause", json::object(), "invalid args `id` for command `pause`: command pause missing required key id"},
      {"pause", json::array(), "invalid args `id` for command `pause`: command pause missing required key id"},
      {"pause", json{{"id", 5}}, "invalid args `id` for command `pause`: invalid type: integer `5`, expected a string"},
      {"pause", json{{"id", nullptr}}, "invalid args `id` for command `pause`: invalid type: null, expected a string"},
      {"pause", json{{"id", true}}, "invalid args `id` for command `pause`: invalid type: boolean `true`, expected a string"},
      {"resume", json{{"id", json::array()}}, "invalid args `id` for command `resume`: invalid type: sequence, expected a string"},
      {"resume", json{{"id", json::object()}}, "invalid args `id` for command `resume`: invalid type: map, expected a string"},
      {"pause", bytes,
       "invalid args `id` for command `pause`: command pause expected a value for key id but the IPC call used a bytes payload"},
      {"grab_site", json{{"url", "http://127.0.0.1/"}, {"depth", -1}, {"sameSite", false}, {"types", ""}},
       "invalid args `depth` for command `grab_site`: invalid value: integer `-1`, expected u32"},
      {"grab_site", json{{"url", "http://127.0.0.1/"}, {"depth", 1.5}, {"sameSite", false}, {"types", ""}},
       "invalid args `depth` for command `grab_site`: invalid type: floating point `1.5`, expected u32"},
      {"grab_site", json{{"url", "http://127.0.0.1/"}, {"depth", 4294967296ULL}, {"sameSite", false}, {"types", ""}},
       "invalid args `depth` for command `grab_site`: invalid value: integer `4294967296`, expected u32"},
      {"grab_site", json{{"url", "http://127.0.0.1/"}, {"depth", 1}, {"sameSite", "yes"}, {"types", ""}},
       "invalid args `sameSite` for command `grab_site`: invalid type: string \"yes\", expected a boolean"},
      {"fit_window", json{{"height", "12"}}, "invalid args `height` for command `fit_window`: invalid type: string \"12\", expected f64"},
      {"set_description", json::object(),
       "invalid args `id` for command `set_description`: command set_description missing required key id"},
      {"remove", json{{"id", "x"}}, "invalid args `deleteFile` for command `remove`: command remove missing required key deleteFile"},
      {"export_list", json{{"path", "/tmp/x"}, {"ids", json{"a", 1}}},
       "invalid args `ids` for command `export_list`: invalid type: integer `1`, expected a string"},
      {"export_list", json{{"path", "/tmp/x"}, {"ids", "a"}},
       "invalid args `ids` for command `export_list`: invalid type: string \"a\", expected a sequence"},
      {"probe_link", json{{"url", "http://127.0.0.1/"}, {"forceFile", 1}},
       "invalid args `forceFile` for command `probe_link`: invalid type: integer `1`, expected a boolean"},
      {"verify", json{{"id", "x"}, {"algo", 2}}, "invalid args `algo` for command `verify`: invalid type: integer `2`, expected a string"},
      {"add_many", json{{"reqs", json::object()}}, "invalid args `reqs` for command `add_many`: invalid type: map, expected a sequence"},
      {"set_settings", json::object(),
       "invalid args `settings` for command `set_settings`: command set_settings missing required key settings"},
      {"confirm_add", json{{"id", "x"}, {"startPaused", "no"}},
       "invalid args `startPaused` for command `confirm_add`: invalid type: string \"no\", expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(error(c.command, c.payload), c.text) << c.command;
  // None of the refused commands got as far as changing the list.
  EXPECT_EQ(list_size(), 0U);
}

// An optional argument that is null reads the same as one that is absent. The proof is indirect:
// the first call fails with the link check's own sentence, which it can reach only after its
// arguments were read.
TEST_F(Dispatcher, OptionalArgumentsAcceptNullAndAbsence) {
  // pageUrl null and forceFile absent: the call goes on to the link check.
  EXPECT_EQ(error("probe_link", json{{"url", "ftp://x/"}, {"pageUrl", nullptr}}),
            "Only http, https and magnet links are supported");
  // The same `ids` given as a plain string is refused in the table of argument errors; null passes
  // and the export answers a number.
  EXPECT_TRUE(ok("export_list", json{{"path", (root / "all.txt").string()}, {"ids", nullptr}}).is_number());
}

TEST_F(Dispatcher, ManagerNotRegistered) {
  // The dispatcher is given a function that returns the manager, not the manager itself, so it can
  // be built while there is none. A null result has to become an error answer.
  commands::Dispatcher bare([] { return std::shared_ptr<Manager>(); }, desktop, runtime);
  std::promise<commands::Outcome> answered;
  bare.dispatch(commands::Call{"list_downloads", json::object(), "main"},
                commands::Responder([&](commands::Outcome o) { answered.set_value(std::move(o)); }));
  // Waits for the answer, which keeps the promise captured by reference alive until it has been
  // set.
  const auto o = answered.get_future().get();
  EXPECT_FALSE(o.ok);
  // Only the two names inside the message are checked, the missing state's and the command's; the
  // wording around them is free to change.
  EXPECT_NE(o.error.find("`m`"), std::string::npos);
  EXPECT_NE(o.error.find("list_downloads"), std::string::npos);
}

TEST_F(Dispatcher, AddRequestReaderErrors) {
  // Each row is a request that cannot be read, with the reason expected after the fixed prefix.
  // Null is refused for `url`, `startPaused` and `headers`, though other fields take it as absent.
  // 1.0 is refused for a u64 although it is whole, because it was written as a floating point
  // number. In the row with both `url` and `kind` wrong, `kind` is reported: JSON objects are
  // walked in sorted key order and reading stops at the first error.
  const struct {
    json req;
    std::string reason;
  } cases[] = {
      {json{{"url", nullptr}}, "invalid type: null, expected a string"},
      {json{{"url", "http://a/"}, {"startPaused", nullptr}}, "invalid type: null, expected a boolean"},
      {json{{"headers", nullptr}}, "invalid type: null, expected a map"},
      {json{{"headers", {{"x-a", 1}}}}, "invalid type: integer `1`, expected a string"},
      {json::parse(R"({"sizeHint": -1})"), "invalid value: integer `-1`, expected u64"},
      {json::parse(R"({"sizeHint": 1.0})"), "invalid type: floating point `1.0`, expected u64"},
      {json{{"connections", 4294967296ULL}}, "invalid value: integer `4294967296`, expected u32"},
      {json{{"connections", 2.5}}, "invalid type: floating point `2.5`, expected u32"},
      {json{{"torrentSelection", json{1, -2}}}, "invalid value: integer `-2`, expected u64"},
      {json{{"torrentSelection", json{0.5}}}, "invalid type: floating point `0.5`, expected u64"},
      {json{{"kind", "Torrent"}}, "unknown variant `Torrent`, expected one of `http`, `media`, `torrent`"},
      {json{{"checksum", json::object()}}, "missing field `algo`"},
      {json{{"media", 3}}, "invalid type: integer `3`, expected struct MediaChoice"},
      {json{{"cookieJar", "x"}}, "invalid type: string \"x\", expected a sequence"},
      {json{{"url", 1}, {"kind", 2}}, "invalid type: integer `2`, expected a variant name"},  // keys in byte order
      {json::array({"a", nullptr, nullptr, nullptr, nullptr, json::object(), nullptr, nullptr, nullptr, false, nullptr,
                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}),
       "invalid length 19, expected fewer elements in array"},
      {json("x"), "invalid type: string \"x\", expected struct AddRequest"},
      {json(nullptr), "invalid type: null, expected struct AddRequest"},
  };
  for (const auto& c : cases) {
    // The prefix names the argument `req`, never the field inside it: a null `url` gives "invalid
    // args `req` ... invalid type: null, expected a string". The request is printed on failure to
    // tell apart rows with the same reason.
    EXPECT_EQ(error("add_download", json{{"req", c.req}}), "invalid args `req` for command `add_download`: " + c.reason)
        << c.req.dump();
  }
  EXPECT_EQ(list_size(), 0U);
}

TEST_F(Dispatcher, AddRequestAcceptedForms) {
  // Unknown keys are ignored; null optional fields are absent; an array fills fields by position.
  serve("/a.bin", 1000);
  const auto added = ok("add_download", json{{"req", {{"url", server.url("/a.bin")}, {"title", nullptr}, {"queue", nullptr},
                                                      {"startPaused", true}, {"whatever", {1, 2}}}}});
  // `startPaused` has to be honoured for this status; the null `title` and `queue` and the unknown
  // key change nothing.
  EXPECT_EQ(added["status"], "paused");
  EXPECT_EQ(added["fileName"], "a.bin");
  // A one-element array fills only the first field, the link. The query makes it a different link
  // from the one added above.
  const auto positional = ok("add_download", json{{"req", json::array({server.url("/a.bin?2")})}});
  EXPECT_EQ(positional["url"], server.url("/a.bin?2"));
  // An empty object reads, and fails in the add for its empty link.
  EXPECT_EQ(error("add_download", json{{"req", json::object()}}), "Link is empty");
}

TEST_F(Dispatcher, AddManyReadsEveryRequestBeforeAddingAny) {
  // The third request cannot be read, so the whole command fails, although the two before it are
  // good. Adding while reading would leave those two in the list.
  const auto bad = error("add_many", json{{"reqs", json::array({{{"url", "http://127.0.0.1:1/a"}, {"startPaused", true}},
                                                                {{"url", "http://127.0.0.1:1/b"}, {"startPaused", true}},
                                                                {{"url", 7}}})}});
  EXPECT_EQ(bad, "invalid args `reqs` for command `add_many`: invalid type: integer `7`, expected a string");
  EXPECT_EQ(list_size(), 0U);

  // An empty link reads well and fails only in the add, so it is reported in `errors` while the
  // requests on either side of it still go in: two added, one error.
  const auto result = ok("add_many", json{{"reqs", json::array({{{"url", "http://127.0.0.1:1/a"}, {"startPaused", true}},
                                                                {{"url", ""}},
                                                                {{"url", "http://127.0.0.1:1/b"}, {"startPaused", true}}})}});
  EXPECT_EQ(result.dump(), R"({"added":2,"errors":[": Link is empty"]})");
}

TEST_F(Dispatcher, ListPauseResumeAndSuppress) {
  EXPECT_EQ(ok("list_downloads"), json::array());
  // Pausing or resuming an id that is not in the list is a success with a null answer, not an
  // error.
  EXPECT_EQ(ok("pause", json{{"id", "nobody"}}), nullptr);
  EXPECT_EQ(ok("resume", json{{"id", "nobody"}}), nullptr);
  EXPECT_EQ(ok("pause_all"), nullptr);
  const auto d = ok("add_download", json{{"req", {{"url", "http://127.0.0.1:1/x.zip"}, {"startPaused", true}}}});
  const auto listed = ok("list_downloads");
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0]["id"], d["id"]);
  // Keys come in the record's declared order.
  const auto text = call("list_downloads").json;
  // The raw text is searched because parsing it would sort the keys and lose the order in which
  // they were sent.
  EXPECT_LT(text.find("\"id\""), text.find("\"kind\""));
  EXPECT_LT(text.find("\"kind\""), text.find("\"url\""));

  // The small windows ask for some records only: by id, by status, or both; list order kept.
  const auto e = ok("add_download", json{{"req", {{"url", "http://127.0.0.1:1/y.zip"}, {"startPaused", true}}}});
  // Runs the command with the given filter and keeps only the ids, so that each check below
  // compares both the choice of records and their order.
  const auto ids_of = [&](const json& args) {
    std::vector<std::string> out;
    for (const auto& r : ok("list_downloads", args)) out.push_back(r["id"]);
    return out;
  };
  const std::string a = d["id"], b = e["id"];
  using Ids = std::vector<std::string>;
  // The newest record comes first: b was added after a.
  EXPECT_EQ(ids_of(json::object()), (Ids{b, a}));
  EXPECT_EQ(ids_of(json{{"ids", nullptr}, {"statuses", nullptr}}), (Ids{b, a}));
  // An id that no record has is skipped without an error.
  EXPECT_EQ(ids_of(json{{"ids", {a, "nobody"}}}), (Ids{a}));
  // An empty list of ids selects nothing, whereas null selects everything; the two must not be
  // merged.
  EXPECT_EQ(ids_of(json{{"ids", json::array()}}), (Ids{}));
  EXPECT_EQ(ids_of(json{{"statuses", {"queued", "paused"}}}), (Ids{b, a}));
  EXPECT_EQ(ids_of(json{{"statuses", {"completed"}}}), (Ids{}));
  // With both filters given, a record has to pass both: b is paused, so asking for it as queued
  // finds nothing.
  EXPECT_EQ(ids_of(json{{"ids", {b}}, {"statuses", {"paused"}}}), (Ids{b}));
  EXPECT_EQ(ids_of(json{{"ids", {b}}, {"statuses", {"queued"}}}), (Ids{}));
  EXPECT_FALSE(call("list_downloads", json{{"ids", "a"}}).ok);

  EXPECT_EQ(ok("suppress_complete_popup"), nullptr);
  EXPECT_FALSE(manager->store->settings.read()->showCompletePopup);
  // The file is read as soon as the command has answered, so the setting must be on disk, not just
  // in memory, by then.
  std::ifstream in(data / "settings.json");
  const auto saved = json::parse(in);
  EXPECT_EQ(saved["showCompletePopup"], false);
}

TEST_F(Dispatcher, TextAndClipboard) {
  // The link that occurs twice comes back once, and the comma after it is not taken as part of it.
  EXPECT_EQ(ok("extract_links", json{{"text", "see http://a.test/x and http://a.test/x, magnet:?xt=urn:btih:" +
                                                  std::string(40, 'a') + " done"}}),
            json({"http://a.test/x", "magnet:?xt=urn:btih:" + std::string(40, 'a')}));
  EXPECT_EQ(ok("extract_links", json{{"text", "nothing here"}}), json::array());
  // Only the first 2,000,000 characters are searched; a link across the cut is cut there.
  std::string big(1'999'990, 'x');
  big += " http://cut.test/abcdef http://after.test/";
  EXPECT_EQ(ok("extract_links", json{{"text", big}}), json({"http://cu"}));

  EXPECT_EQ(ok("clipboard_read"), "");
  std::string wide;
  // 150,000 characters make 300,000 bytes. The clipboard keeps 200,000 of them, which is 100,000
  // whole characters, so the cut splits none.
  for (int i = 0; i < 150'000; ++i) wide += "\xC3\xA9";  // two bytes a character
  EXPECT_EQ(ok("clipboard_write", json{{"text", wide}}), nullptr);
  EXPECT_EQ(desktop.clipboard->size(), 200'000U);
  EXPECT_EQ(ok("clipboard_read").get<std::string>().size(), 200'000U);
  // From here the fake refuses access, and the command has to pass the desktop's own text on
  // unchanged.
  desktop.clipboard_error = "The native clipboard is not accessible due to being held by another party.";
  EXPECT_EQ(error("clipboard_write", json{{"text", "x"}}), *desktop.clipboard_error);
}

TEST_F(Dispatcher, WindowCommandsActOnTheCallingWindow) {
  // The last argument is the label of the window that sends the command; close, minimize and fit
  // take their target from it, not from the payload.
  EXPECT_EQ(ok("close_popup", json::object(), "widget"), nullptr);
  EXPECT_EQ(ok("minimize_popup", json::object(), "done"), nullptr);
  EXPECT_EQ(ok("fit_window", json{{"height", 1000}}, "confirm"), nullptr);
  // The widget is sized through a call of its own, place_widget, and not through fit; the height
  // 10.5 shows up there as 10.
  EXPECT_EQ(ok("fit_window", json{{"height", 10.5}}, "widget"), nullptr);
  EXPECT_EQ(ok("fit_window", json{{"height", 300}}, "main"), nullptr);  // nothing to fit
  EXPECT_EQ(ok("open_main"), nullptr);
  EXPECT_EQ(ok("toggle_widget"), nullptr);
  EXPECT_EQ(ok("show_widget"), nullptr);
  // The whole log is compared, so it also proves that the main window's fit_window reached the
  // desktop with nothing: eight commands, seven entries.
  EXPECT_EQ(desktop.log(), (std::vector<std::string>{"close widget", "minimize done", "fit confirm 1000", "place_widget 10",
                                                     "show_main", "toggle_widget",
                                                     "show_widget"}));
}

TEST_F(Dispatcher, PickFolder) {
  desktop.picked = "/chosen";
  EXPECT_EQ(ok("pick_folder", json{{"start", root.string()}}), "/chosen");
  // A start folder that exists is handed to the picker as it is.
  EXPECT_EQ(desktop.picker_start, root.string());
  EXPECT_EQ(ok("pick_folder", json{{"start", (root / "missing").string()}}), "/chosen");
  // A start folder that does not exist is dropped, not reported: the picker opens without one and
  // the choice still counts.
  EXPECT_EQ(desktop.picker_start, std::nullopt);
  desktop.picked.reset();  // the picker goes away without an answer
  EXPECT_EQ(ok("pick_folder", json{{"start", nullptr}}), nullptr);
}

TEST_F(Dispatcher, GrabSite) {
  server.route("/", [](const ServerRequest&, Connection& c) {
    // The second link covers several rules at once: `&amp;` is decoded to `&` in the address, the
    // query stays out of the name, and the extension is lowered to "pdf" while the name keeps
    // "PDF".
    const std::string body = "<a href='a.zip'><a href='b.PDF?x=1&amp;y=2'>";
    c.send_head(200, {{"Content-Type", "text/html"}, {"Content-Length", std::to_string(body.size())}});
    c.send(body);
  });
  const auto text = call("grab_site", json{{"url", server.url("/")}, {"depth", 7}, {"sameSite", true}, {"types", ""}}).json;
  // Compared as raw text, which fixes the order of the keys as well as the values. Both relative
  // links are resolved against the page that `foundOn` names.
  EXPECT_EQ(text, "[{\"url\":\"" + server.url("/a.zip") + "\",\"name\":\"a.zip\",\"ext\":\"zip\",\"category\":\"Compressed\","
                  "\"foundOn\":\"" + server.url("/") + "\"},{\"url\":\"" + server.url("/b.PDF?x=1&y=2") +
                  "\",\"name\":\"b.PDF\",\"ext\":\"pdf\",\"category\":\"Documents\",\"foundOn\":\"" + server.url("/") + "\"}]");
  // The crawler has to introduce itself with the user agent from the settings.
  EXPECT_EQ(server.requests().at(0).header("user-agent").value_or(""), manager->store->settings.read()->userAgent);
  EXPECT_EQ(error("grab_site", json{{"url", "magnet:?xt=urn:btih:" + std::string(40, 'a')}, {"depth", 1}, {"sameSite", false},
                                    {"types", ""}}),
            "Only http(s) pages can be grabbed");
  // A page that cannot be reached gives an empty list, not an error.
  EXPECT_EQ(ok("grab_site", json{{"url", "http://127.0.0.1:1/"}, {"depth", 1}, {"sameSite", false}, {"types", ""}}),
            json::array());
}

// Grabs crawl on an executor of their own: with two of them waiting on pages that do not answer,
// window commands and sync commands still answer at once.
TEST_F(Dispatcher, GrabsWaitingOnSlowPagesHoldUpNoOtherCommand) {
  // Shared by the server's handlers and the test body: `waiting` counts the grabs held in a
  // handler and `release` lets them go. The mutex guards both.
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  int waiting = 0;
  server.route("/slow", [&](const ServerRequest&, Connection& c) {
    {
      std::unique_lock lock(mutex);
      ++waiting;
      changed.notify_all();
      // Waiting gives up the mutex, so the second handler can enter and the test can read the
      // count. The 20 second limit lets a handler finish even if it is never released.
      changed.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
    }
    const std::string body = "<a href='a.zip'>";
    c.send_head(200, {{"Content-Type", "text/html"}, {"Content-Length", std::to_string(body.size())}});
    c.send(body);
  });
  std::vector<std::future<commands::Outcome>> grabs;
  for (int i = 0; i < 2; ++i) {
    // The promise is shared with the responder because the answer comes long after this loop turn
    // has ended. The blocking helper cannot be used here: it would wait on the first grab.
    auto answered = std::make_shared<std::promise<commands::Outcome>>();
    grabs.push_back(answered->get_future());
    dispatcher->dispatch(
        commands::Call{"grab_site", json{{"url", server.url("/slow")}, {"depth", 1}, {"sameSite", true}, {"types", ""}},
                       "main"},
        commands::Responder([answered](commands::Outcome o) { answered->set_value(std::move(o)); }));
  }
  {
    std::unique_lock lock(mutex);
    // Both grabs must be stuck at the same moment before anything is timed; otherwise the commands
    // below could answer before the crawls had begun to wait.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return waiting == 2; }));
  }
  for (const char* name : {"close_popup", "open_main", "list_downloads"}) {
    const auto start = std::chrono::steady_clock::now();
    (void)ok(name, json::object(), "widget");
    // Half a second is far below the 20 seconds a page may be held, so a command queued behind a
    // grab would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500)) << name;
  }
  {
    // The flag changes under the mutex, so a handler cannot miss it between testing its condition
    // and going to sleep.
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  // Once released, both grabs must still finish with the link from the slow page: they were
  // delayed, not dropped.
  for (auto& g : grabs) {
    const auto outcome = g.get();
    EXPECT_TRUE(outcome.ok) << outcome.error;
    EXPECT_NE(outcome.json.find("a.zip"), std::string::npos);
  }
}

TEST_F(Dispatcher, LaterCommandsAnswerWithASentence) {
  // An unknown pending id and a missing file. Their wording is left open; the error only has to be
  // non-empty and must not blame the arguments.
  for (const auto& [name, payload] : std::vector<std::pair<std::string, json>>{
           {"pending_add", {{"id", "x"}}}, {"open_torrent_file", {{"path", "/x"}}}}) {
    const auto text = error(name, payload);
    EXPECT_FALSE(text.empty()) << name;
    EXPECT_EQ(text.find("invalid args"), std::string::npos) << name;
  }
  // A .torrent link is fetched before any torrent session is needed: here nobody answers.
  EXPECT_FALSE(error("probe_link", json{{"url", "http://127.0.0.1:1/x.torrent"}, {"forceFile", true}}).empty());
}

// A one-file .torrent, as bytes.
std::string small_torrent() {
  // The 10-byte file fits in one piece of 16,384 bytes, so `pieces` holds a single 20-byte hash.
  // The hash is filler: enough to open and add the torrent, not to check real data.
  return "d4:infod6:lengthi10e4:name5:a.txt12:piece lengthi16384e6:pieces20:" + std::string(20, 'x') + "ee";
}

// The torrent session stops at exit, and before an update's installer starts; when that start
// fails the program goes on. Every torrent action from then on answers a sentence.
TEST_F(Dispatcher, TorrentActionsAfterTheSessionStoppedAnswerASentence) {
  const std::string stopped = "The torrent session has stopped. Restart Velloran to use torrents again.";
  // The session is obtained first, so that the stop below ends one that really ran.
  ASSERT_TRUE(run(torrent_session(manager)).session);
  run(stop_torrent_session(manager));

  const std::string magnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";
  EXPECT_EQ(error("probe_link", json{{"url", magnet}}), stopped);
  const auto file = root / "pick.torrent";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the command opens it.
  std::ofstream(file, std::ios::binary) << small_torrent();
  EXPECT_EQ(error("open_torrent_file", json{{"path", file.string()}}), stopped);

  // A torrent download fails at once, and for good: no retry can bring the session back.
  const std::string id = ok("add_download", json{{"req", {{"url", magnet}}}})["id"];
  // The add itself succeeds; the stopped session shows only later, as the record's status, hence
  // the wait.
  ASSERT_TRUE(wait_status(id, DownloadStatus::Failed));
  const auto failed = record(id);
  EXPECT_EQ(failed->error, stopped);
  EXPECT_EQ(failed->retries, 0U);
  // It never reached a session: its removal is a removal like any other.
  EXPECT_EQ(ok("remove", json{{"id", id}, {"deleteFile", true}}), nullptr);
  EXPECT_EQ(list_size(), 0U);

  // One that the stopped session holds: a seeding torrent's pause reaches no session, and its
  // removal is refused, since the session can no longer forget the torrent and a record
  // dropped now would leave it saved with nothing to own it.
  const std::string held = ok("add_download", json{{"req", {{"url", magnet}}}})["id"];
  ASSERT_TRUE(wait_status(held, DownloadStatus::Failed));
  // The record is put into this state by hand, since a stopped session can no longer bring a
  // torrent to seeding. The hash is the one in the magnet link.
  update_download(*manager->store, held, [](Download& d) {
    d.status = DownloadStatus::Seeding;
    d.infoHash = "0123456789abcdef0123456789abcdef01234567";
  });
  EXPECT_EQ(ok("pause", json{{"id", held}}), nullptr);
  EXPECT_EQ(error("remove", json{{"id", held}, {"deleteFile", true}}), stopped);
  // The refused removal must leave the record in place.
  EXPECT_EQ(list_size(), 1U);
}

// A choice of files is taken as made: none at all, or a file the torrent does not have, is
// refused at the add with a sentence that says what is wrong, and nothing is added.
TEST_F(Dispatcher, TorrentSelectionsThatChooseNothingOrNoSuchFileAreRefused) {
  const auto file = root / "pick.torrent";
  std::ofstream(file, std::ios::binary) << small_torrent();
  const std::string stored = ok("open_torrent_file", json{{"path", file.string()}})["stored"];
  // Files are numbered from 0, so the count is also the first number that does not exist. In the
  // last row below, the valid 0 beside it does not save the choice.
  const auto count = ok("open_torrent_file", json{{"path", file.string()}})["preview"]["files"].size();
  ASSERT_GE(count, 1U);
  const struct {
    json selection;
    std::string error;
  } cases[] = {
      {json::array(), "No file of this torrent is chosen: choose at least one file to download"},
      {json{7}, "This torrent has no file 7: choose among the files it lists"},
      {json{0, count}, "This torrent has no file " + std::to_string(count) + ": choose among the files it lists"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error("add_download", json{{"req", {{"url", "torrent-file:" + stored}, {"torrentSelection", c.selection}}}}), c.error)
        << c.selection;
  }
  EXPECT_EQ(list_size(), 0U);
  // A magnet's files are not known at the add: an empty choice is refused all the same.
  EXPECT_EQ(error("add_download", json{{"req", {{"url", "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"},
                                                {"torrentSelection", json::array()}}}}),
            cases[0].error);
  // The same stored torrent with an existing file is accepted, which shows that the refusals above
  // came from the choice and not from the link.
  const auto added = ok("add_download", json{{"req", {{"url", "torrent-file:" + stored}, {"torrentSelection", {0}}}}});
  ASSERT_TRUE(added.contains("id"));
  // The torrent has no peer here and would run on: it is removed, so that no job outlives the test.
  EXPECT_EQ(ok("remove", json{{"id", added["id"]}, {"deleteFile", true}}), nullptr);
  EXPECT_TRUE(wait_no_jobs());
}

}  // namespace
}  // namespace velloran::testing
