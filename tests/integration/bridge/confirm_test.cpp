/*
 * Follows browser adds that wait for the user's confirmation, from the message on the bridge to
 * the download. An add is staged under a random id and a "confirm:add" event names the request to
 * show and how many wait behind it. The commands then preview, confirm or cancel it by that id,
 * after which the next one is announced. The tests read these announcements from the fixture's
 * event log, so they check their order and content without a window. Others cover which adds are
 * staged at all, what the preview proposes and how the waiting requests are bounded.
 */
#include <regex>

#include "bridge/staging.h"
#include "bridge_fixture.h"

namespace velloran::testing {
namespace {

class Confirm : public BridgeFixture {
 protected:
  // With the popup setting on, an add without a mode is staged. The bridge is already running when
  // a test body begins, so bridge options changed there come too late.
  void SetUp() override {
    BridgeFixture::SetUp();
    settings([](Settings& s) { s.showAddPopup = true; });
    start_bridge();
  }
  // Sends an add with the given fields merged in and returns the id it was staged under. The add
  // must be accepted but not queued. Without an id in the reply the result is an empty string.
  std::string stage(const nlohmann::json& extra) {
    nlohmann::json msg{{"type", "add"}};
    msg.update(extra);
    const auto reply = send(msg);
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["queued"], false);
    return reply.value("staged", "");
  }
  // The last "confirm:add" announced: {id, waiting}.
  nlohmann::json shown() {
    // Searches a copy of the log from its end, so later events of other kinds do not hide the last
    // announcement. Gives null when there was none.
    const auto seen = bridge_events_seen();
    for (auto it = seen.rbegin(); it != seen.rend(); ++it)
      if (it->first == "confirm:add") return it->second;
    return nullptr;
  }
};

TEST_F(Confirm, StagedAddsWaitInOrderAndThePopupMovesOn) {
  serve("/files/report.pdf", 5000);
  const std::string a = stage({{"url", server.url("/files/report.pdf")}});
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}")));
  // `waiting` counts the requests behind the one shown, not that one itself: 0 for the first
  // alone, 2 once two more are staged.
  EXPECT_EQ(shown(), (nlohmann::json{{"id", a}, {"waiting", 0}}));
  const std::string b = stage({{"url", server.url("/b.zip")}});
  const std::string c = stage({{"url", server.url("/c.zip")}});
  EXPECT_NE(a, b);
  EXPECT_EQ(shown(), (nlohmann::json{{"id", a}, {"waiting", 2}})) << "the popup keeps the first, with the count";
  EXPECT_EQ(list_size(), 0u);

  // "Start" on the first: the download is added and the popup is routed to the next one.
  const auto added = ok("confirm_add", {{"id", a}, {"dir", nullptr}, {"fileName", "  "}, {"description", "  "}});
  // The null folder and the blank name count as not given, so the name comes from the link.
  EXPECT_EQ(added["fileName"], "report.pdf");
  EXPECT_EQ(shown(), (nlohmann::json{{"id", b}, {"waiting", 1}}));
  // Confirming uses the request up, so the same id cannot add the download twice.
  EXPECT_EQ(error("confirm_add", nlohmann::json{{"id", a}}), "This download request has expired");
  ASSERT_TRUE(wait_status(added["id"], DownloadStatus::Completed));

  // Cancel on the second moves on to the third; closing the window cancels the third.
  EXPECT_EQ(ok("cancel_add", {{"id", b}}), nullptr);
  EXPECT_EQ(shown(), (nlohmann::json{{"id", c}, {"waiting", 0}}));
  // Cancelling an id that is not waiting is no error: the answer is null, as for a real cancel.
  EXPECT_EQ(ok("cancel_add", {{"id", "unknown"}}), nullptr);
  bridge::confirm_popup_closed(*manager, bridge_events);
  EXPECT_EQ(error("pending_add", nlohmann::json{{"id", c}}), "This download request has expired");
  EXPECT_EQ(list_size(), 1u);
  // The requests and their order are kept in two containers that must empty together. An id left
  // in the order would stand for a request that is gone.
  std::lock_guard lock(manager->pending_mutex);
  EXPECT_TRUE(manager->pending.empty());
  EXPECT_TRUE(manager->pending_order.empty());
}

// "Start" or "Later" while others wait: the popup is routed to the next request only after the
// add has been made (its upsert emitted), whether the add succeeds or fails, so the answer to the
// confirmation never lands on the next request's card.
TEST_F(Confirm, TheNextRequestIsAnnouncedOnlyOnceTheAddIsDone) {
  serve("/a.bin", 100);
  const std::string a = stage({{"url", server.url("/a.bin")}});
  // The invalid audio format is accepted at staging and fails only when confirmed, which gives
  // this test an add that fails late.
  const std::string bad = stage({{"url", server.url("/v")}, {"format", "137"}, {"audioFormat", "exe"}});
  const std::string c = stage({{"url", server.url("/c.bin")}});
  // Gives the position of the first event with this name and payload, or -1. A null payload
  // matches any.
  const auto index_of = [](const auto& seen, const std::string& name, const nlohmann::json& payload) {
    for (std::size_t i = 0; i < seen.size(); ++i)
      if (seen[i].first == name && (payload.is_null() || seen[i].second == payload)) return static_cast<long>(i);
    return -1L;
  };

  // Events up to here belong to the staging. Cutting them off below leaves only what this
  // confirmation emitted, so the positions can be compared.
  const auto before = events_emitted().size();
  const auto added = ok("confirm_add", {{"id", a}, {"startPaused", true}});
  auto seen = events_emitted();
  seen.erase(seen.begin(), seen.begin() + static_cast<long>(before));
  long upsert = -1;
  for (std::size_t i = 0; i < seen.size() && upsert < 0; ++i)
    if (seen[i].first == "download:upsert" && seen[i].second.value("id", "") == added["id"]) upsert = static_cast<long>(i);
  // After the first is gone, `bad` is shown and only `c` waits behind it, hence a count of 1.
  const long next = index_of(seen, "confirm:add", {{"id", bad}, {"waiting", 1}});
  ASSERT_GE(upsert, 0);
  ASSERT_GE(next, 0) << "the popup moves on to the next request";
  EXPECT_LT(upsert, next) << "the next request was announced before the add was made";

  // A confirmation whose add fails moves the popup on as well, after the failure.
  EXPECT_EQ(error("confirm_add", nlohmann::json{{"id", bad}}), "Invalid audio format");
  EXPECT_EQ(shown(), (nlohmann::json{{"id", c}, {"waiting", 0}}));
  EXPECT_EQ(list_size(), 1u);
}

TEST_F(Confirm, HidingThePopupWithRequestsWaitingShowsTheNextAgain) {
  const std::string a = stage({{"url", "https://h.example/a.zip"}});
  const std::string b = stage({{"url", "https://h.example/b.zip"}});
  (void)a;
  bridge::confirm_popup_hidden(*manager, bridge_events);
  EXPECT_EQ(shown(), (nlohmann::json{{"id", a}, {"waiting", 1}}));
  EXPECT_EQ(ok("cancel_add", {{"id", a}}), nullptr);
  // Counted before the last cancel, so neither that cancel nor the hiding after it may announce
  // anything.
  const auto before = bridge_events_seen().size();
  EXPECT_EQ(ok("cancel_add", {{"id", b}}), nullptr);
  bridge::confirm_popup_hidden(*manager, bridge_events);
  EXPECT_EQ(bridge_events_seen().size(), before) << "nothing left to show";
}

TEST_F(Confirm, DirectModeAndThePopupSettingSkipStaging) {
  serve("/d.bin", 100);
  EXPECT_EQ(send({{"type", "add"}, {"url", server.url("/d.bin")}, {"mode", "direct"}})["queued"], true);
  // The mode is matched with its exact case. "Direct" is not the direct mode, so the popup setting
  // decides and the add is staged.
  EXPECT_EQ(send({{"type", "add"}, {"url", server.url("/d.bin")}, {"mode", "Direct"}})["queued"], false);
  settings([](Settings& s) { s.showAddPopup = false; });
  EXPECT_EQ(send({{"type", "add"}, {"url", server.url("/d.bin")}})["queued"], true);
}

// An add the extension cannot vouch for asks the user in the popup even with the popup off.
TEST_F(Confirm, ConfirmModeStagesWhateverThePopupSetting) {
  serve("/c.bin", 100);
  settings([](Settings& s) { s.showAddPopup = false; });
  // stage() itself expects the add not to be queued, so this line already fails if the popup
  // setting wins over the mode.
  const auto id = stage({{"url", server.url("/c.bin")}, {"mode", "confirm"}});
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  EXPECT_EQ(shown().value("id", ""), id);
  // "Confirm" with a capital is not the confirm mode. The setting decides again, and with the
  // popup off the add is queued at once.
  EXPECT_EQ(send({{"type", "add"}, {"url", server.url("/c.bin")}, {"mode", "Confirm"}})["queued"], true);
}

TEST_F(Confirm, PreviewProposesNameKindCategoryAndFolder) {
  // With sorting on, the proposed folder is the downloads folder plus the category, which the loop
  // below checks for each case.
  settings([&](Settings& s) { s.sortIntoCategories = true; });
  // A format in the message makes the kind "media", and the extension is added to the title. A
  // name that already ends in .mp4.mp4 comes out with a single one. In the last case the page's
  // address is shown in place of the link, while the name "x" still comes from the link.
  const struct {
    nlohmann::json msg;
    std::string name, kind, category, url;
  } cases[] = {
      {{{"url", "https://h.example/files/report.pdf"}}, "report.pdf", "http", "Documents", "https://h.example/files/report.pdf"},
      {{{"url", "https://h.example/v"}, {"title", "My clip"}, {"format", "140"}, {"formatLabel", "Audio only"}},
       "My clip.m4a", "media", "Music", "https://h.example/v"},
      {{{"url", "https://h.example/v"}, {"title", "My clip"}, {"format", "137"}, {"formatLabel", "1080p"}},
       "My clip.mp4", "media", "Video", "https://h.example/v"},
      {{{"url", "https://h.example/v"}, {"fileName", "clip.mp4.mp4"}, {"format", "b"}}, "clip.mp4", "media", "Video",
       "https://h.example/v"},
      {{{"url", "https://h.example/x"}, {"pageUrl", "https://page.example/"}}, "x", "http", "Other", "https://page.example/"},
  };
  for (const auto& c : cases) {
    const std::string id = stage(c.msg);
    const auto p = ok("pending_add", {{"id", id}});
    EXPECT_EQ(p["name"], c.name) << c.msg.dump();
    EXPECT_EQ(p["kind"], c.kind) << c.msg.dump();
    EXPECT_EQ(p["category"], c.category) << c.msg.dump();
    EXPECT_EQ(p["url"], c.url) << c.msg.dump();
    EXPECT_EQ(p["dir"], (downloads / c.category).string());
    EXPECT_EQ(p["title"], c.msg.value("title", ""));
  }
  // Keys come in the preview's own order.
  const std::string id = stage({{"url", "https://h.example/a.zip"}, {"fileSize", 10}});
  // Compared as raw text because a parsed object sorts its keys and would lose the order under
  // test.
  auto o = call("pending_add", nlohmann::json{{"id", id}});
  EXPECT_TRUE(o.json.starts_with(R"({"name":"a.zip","dir":)")) << o.json;
  EXPECT_NE(o.json.find(R"("size":10,"formatLabel":null,"thumbnail":null})"), std::string::npos) << o.json;
}

TEST_F(Confirm, RememberedFolderIsStoredForTheDownloadsCategory) {
  serve("/m.mp3", 100);
  const std::string id = stage({{"url", server.url("/m.mp3")}});
  const auto folder = (root / "Music here").string();
  const auto d = ok("confirm_add", {{"id", id}, {"dir", folder}, {"rememberDir", true}, {"startPaused", true}});
  EXPECT_EQ(d["status"], "paused");
  // The file is an .mp3, so the folder is stored under "music". That key is in lower case, unlike
  // the category name "Music" in the preview.
  EXPECT_EQ(manager->store->settings.read()->categoryDirs.at("music"), folder);
  // A relative folder must not be remembered: after this confirmation the setting still holds the
  // absolute one from before.
  const std::string relative = stage({{"url", server.url("/m.mp3")}});
  (void)ok("confirm_add", {{"id", relative}, {"dir", "relative/dir"}, {"rememberDir", true}});
  EXPECT_EQ(manager->store->settings.read()->categoryDirs.at("music"), folder);
}

TEST_F(Confirm, TheMapIsEmptiedPast64) {
  std::vector<std::string> ids;
  // Staged directly on the manager, without the bridge. The 65th call finds 64 waiting, which is
  // not yet past the limit, so all 65 stay. The next call finds 65, drops them all and leaves only
  // its own request.
  for (int i = 0; i < 65; ++i) ids.push_back(*bridge::stage_browser_add(*manager, AddRequest{.url = "https://h/x"}, {}));
  EXPECT_EQ(manager->pending.size(), 65u);
  (void)bridge::stage_browser_add(*manager, AddRequest{.url = "https://h/y"}, {});
  EXPECT_EQ(manager->pending.size(), 1u);
  EXPECT_EQ(manager->pending_order.size(), 1u);
}

}  // namespace
}  // namespace velloran::testing
