/*
 * Checks both directions of the traffic between page and program. Incoming JSON is sorted by
 * parse_page_message into a kind, with the command and arguments or the dialog options filled in,
 * while fetched_command recognises the one command that may be asked for by address. Outgoing,
 * dialog_answer shapes the chosen paths and emit_script builds the script that raises an event in
 * the page. Malformed input is expected to give an invalid kind or default options, not an
 * exception.
 */
#include "framework/page_message.h"

#include <gtest/gtest.h>

namespace velloran::framework {
namespace {

using json = nlohmann::json;
using K = PageMessage::Kind;

// An invoke needs a non-empty string as its command; its args may be absent, null or an object,
// but an array makes the message invalid. Window operations come from a fixed set, so "explode" is
// refused. A message that is not an object at all, such as null or plain text, is invalid too.
TEST(PageMessage, SortsThePagesMessages) {
  struct Case {
    json message;
    K kind;
  } cases[] = {
      {{{"kind", "invoke"}, {"command", "list_downloads"}, {"args", json::object()}}, K::invoke},
      {{{"kind", "invoke"}, {"command", "app_info"}}, K::invoke},
      {{{"kind", "invoke"}, {"command", "x"}, {"args", nullptr}}, K::invoke},
      {{{"kind", "invoke"}, {"command", "x"}, {"args", json::array()}}, K::invalid},
      {{{"kind", "invoke"}, {"command", ""}}, K::invalid},
      {{{"kind", "invoke"}, {"command", 5}}, K::invalid},
      {{{"kind", "window"}, {"op", "minimize"}}, K::window_op},
      {{{"kind", "window"}, {"op", "toggle_maximize"}}, K::window_op},
      {{{"kind", "window"}, {"op", "close"}}, K::window_op},
      {{{"kind", "window"}, {"op", "start_dragging"}}, K::window_op},
      {{{"kind", "window"}, {"op", "explode"}}, K::invalid},
      {{{"kind", "open_dialog"}}, K::file_dialog},
      {{{"kind", "save_dialog"}, {"options", {{"defaultPath", "/tmp/a.txt"}}}}, K::file_dialog},
      {{{"kind", "other"}}, K::invalid},
      {json::array({1, 2}), K::invalid},
      {"text", K::invalid},
      {nullptr, K::invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_page_message(c.message).kind, c.kind) << c.message.dump();
}

// The whole address has to match: a query, a fragment or a trailing slash is enough to get
// nullopt, and so is a different host or scheme. A command such as "remove" is not available this
// way.
TEST(PageMessage, FetchedCommandsAreTheListOnly) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"velloran://app/call/list_downloads", "list_downloads"},
      {"velloran://app/call/list_downloads?ids=1", std::nullopt},
      {"velloran://app/call/list_downloads#x", std::nullopt},
      {"velloran://app/call/list_downloads/", std::nullopt},
      {"velloran://app/call/remove", std::nullopt},
      {"velloran://app/call/", std::nullopt},
      {"velloran://app/index.html", std::nullopt},
      {"velloran://other/call/list_downloads", std::nullopt},
      {"https://app/call/list_downloads", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [uri, command] : cases) EXPECT_EQ(fetched_command(uri), command) << uri;
}

TEST(PageMessage, InvokeKeepsArgumentsAndDefaultsToAnEmptyObject) {
  auto m = parse_page_message({{"kind", "invoke"}, {"command", "add"}, {"args", {{"url", "https://x/"}}}});
  EXPECT_EQ(m.command, "add");
  EXPECT_EQ(m.args, json({{"url", "https://x/"}}));
  // Handlers can read args as an object without checking whether the page sent any.
  EXPECT_EQ(parse_page_message({{"kind", "invoke"}, {"command", "a"}}).args, json::object());
}

// Unusable parts are dropped one by one while the rest of the request stands. From the extensions
// "torrent", "" and 3 only "torrent" survives; the filter left without extensions and the "junk"
// entry vanish. "directory" turns an open dialog into a folder dialog, "multiple" has no effect on
// saving, and options that are not an object count as none.
TEST(PageMessage, DialogOptions) {
  struct Case {
    json message;
    FileDialogOptions expected;
  } cases[] = {
      {{{"kind", "open_dialog"}}, {FileDialogOptions::Kind::open, false, "", "", {}}},
      {{{"kind", "open_dialog"}, {"options", {{"directory", true}, {"title", "Pick"}}}},
       {FileDialogOptions::Kind::folder, false, "Pick", "", {}}},
      {{{"kind", "open_dialog"},
        {"options",
         {{"multiple", true},
          {"filters", json::array({{{"name", "Torrents"}, {"extensions", {"torrent", "", 3}}},
                                   {{"name", "Empty"}, {"extensions", json::array()}},
                                   "junk"})}}}},
       {FileDialogOptions::Kind::open, true, "", "", {{"Torrents", {"torrent"}}}}},
      {{{"kind", "save_dialog"}, {"options", {{"defaultPath", "/d/list.txt"}, {"multiple", true}}}},
       {FileDialogOptions::Kind::save, false, "", "/d/list.txt", {}}},
      {{{"kind", "open_dialog"}, {"options", "not an object"}}, {FileDialogOptions::Kind::open, false, "", "", {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_page_message(c.message).dialog, c.expected) << c.message.dump();
}

TEST(PageMessage, DialogAnswerShapes) {
  FileDialogOptions single, multiple;
  multiple.multiple = true;
  EXPECT_EQ(dialog_answer(single, {}), json(nullptr));
  EXPECT_EQ(dialog_answer(single, {"/a"}), json("/a"));
  // No chosen path gives null even when several were allowed, so the page tells a cancelled dialog
  // by null and not by an empty array.
  EXPECT_EQ(dialog_answer(multiple, {}), json(nullptr));
  EXPECT_EQ(dialog_answer(multiple, {"/a", "/b"}), json({"/a", "/b"}));
}

// Name and payload are written as JSON literals, so a quote in the name is escaped and cannot end
// the string early. The byte FF is not valid UTF-8 and comes out as U+FFFD (EF BF BD) instead of
// making the serialisation fail.
TEST(PageMessage, EmitScriptWritesNameAndPayloadAsLiterals) {
  struct Case {
    std::string name;
    json payload;
    std::string call;
  } cases[] = {
      {"download:upsert", {{"id", "1"}}, R"(f("download:upsert",{"id":"1"}))"},
      {"flyout:open", nullptr, R"(f("flyout:open",null))"},
      {"x\");alert(1);//", "</script>", R"(f("x\");alert(1);//","</script>"))"},
      {"popup:route", "done?id=\xff", "f(\"popup:route\",\"done?id=\xef\xbf\xbd\")"},
  };
  for (const auto& c : cases) {
    // The early queue holds the same arguments as the direct call, so the last check below cuts
    // "f(" and ")" off the expected call: f("flyout:open",null) has 21 characters, and the 18 from
    // index 2 are "flyout:open",null.
    const auto script = emit_script(c.name, c.payload);
    EXPECT_NE(script.find(c.call), std::string::npos) << script;
    EXPECT_TRUE(script.starts_with("(function(){var f=window.__velloranEmit;")) << script;
    // Before the page's bridge is there, the event waits for it, within a bound.
    EXPECT_NE(script.find("else{var q=window.__velloranEarly=window.__velloranEarly||[];if(q.length<256)q.push([" +
                          c.call.substr(2, c.call.size() - 3) + "]);}"),
              std::string::npos)
        << script;
  }
}

}  // namespace
}  // namespace velloran::framework
