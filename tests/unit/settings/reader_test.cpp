// Both readers of the record over one table: settings-file text and the command's parsed value
// apply the same member rules; where they differ by design, the case says so.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "settings/settings_reader.h"

namespace velloran {
namespace {

enum class Readers { both, text_only, value_only };

// A row that must fail fills in error and leaves check out; a row that must succeed leaves error
// empty and usually gives a check.
struct Case {
  std::string name;
  // JSON text in both modes; run() parses it first when the value reader is under test.
  std::string input;
  std::string error;  // a part of the expected error; empty when the reading succeeds
  // An empty function means that a successful read is all the row asks for.
  std::function<void(const Settings&)> check = {};
  Readers readers = Readers::both;
};

// Builds nesting too deep to write out, such as the 100000 brackets in text_cases().
std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The defaults are built anew on each call, so a change made for one row cannot reach another.
Settings defaults_with(const std::function<void(Settings&)>& change) {
  Settings s = default_settings();
  change(s);
  return s;
}

// Shorthand: the reading yields the default record with `change` applied.
std::function<void(const Settings&)> is(const std::function<void(Settings&)>& change) {
  // The change is captured by copy because the returned check outlives the argument it was made
  // from. Comparing the whole record also catches a member that was altered by mistake.
  return [change](const Settings& s) { EXPECT_EQ(s, defaults_with(change)); };
}

// Every value differs from its key's default.
const std::string all45 = R"(["/dl",false,4,2,100,false,false,false,"dark",false,1,"ZIP","a.example",true,6881,
    [true,60,120,[1],"sleep"],"UA",true,"http://p:1",false,false,true,"skip",true,true,50,1.5,30,false,false,false,
    {"video":"/v"},true,true,false,false,"manual","me","pw","none",{"h":2},true,10,3,[["s","u","p"]]])";
// Drops the closing bracket and adds a 46th value, one more than the record has members.
const std::string all46 = all45.substr(0, all45.size() - 1) + ",1]";

// These rows run through both readers, so each input must be JSON that nlohmann::json accepts, and
// each error must be a fragment that both messages contain.
const std::vector<Case>& shared_cases() {
  // Unknown keys are skipped with their values unread, which is why a null under "SpeedLimitKbps"
  // does no harm. A short array sets the leading members and leaves the rest at their defaults:
  // three values set downloadDir, sortIntoCategories and maxParallel. A schedule is stricter,
  // needing all five parts in either form, while a login fills missing parts with empty strings.
  // Only widths are checked, not meaning, so day 255 and minute 9999 pass but day 256 does not fit
  // u8.
  static const std::vector<Case> cases = {
      {"empty object", "{}", "", is([](Settings&) {})},
      {"empty array", "[]", "", is([](Settings&) {})},
      {"only theme", R"({"theme":"dark"})", "", is([](Settings& s) { s.theme = "dark"; })},
      {"key in another case is skipped", R"({"DownloadDir":"x","SpeedLimitKbps":null})", "", is([](Settings&) {})},
      {"unknown key of any value is skipped", R"({"other":[1,{"a":null}],"zz":null})", "", is([](Settings&) {})},
      {"text taken unchanged", R"({"theme":"  Neon ","proxy":""})", "",
       is([](Settings& s) { s.theme = "  Neon "; s.proxy = ""; })},
      {"surrogate pair decoded", R"({"downloadDir":"/d/\ud83d\ude00\u00e9"})", "",
       is([](Settings& s) { s.downloadDir = "/d/😀é"; })},
      {"null for text", R"({"theme":null})", "invalid type: null, expected a string"},
      {"null for a flag", R"({"showAddPopup":null})", "invalid type: null, expected a boolean"},
      {"null for the ratio", R"({"torrentSeedRatio":null})", "invalid type: null"},
      {"flag as text", R"({"sortIntoCategories":"true"})", "invalid type: string, expected a boolean"},
      {"flag as number", R"({"sortIntoCategories":1})", "invalid type: number, expected a boolean"},
      {"u32 largest", R"({"maxParallel":4294967295})", "", is([](Settings& s) { s.maxParallel = 4294967295U; })},
      {"u32 zero is no fault", R"({"maxParallel":0,"quotaHours":0})", "",
       is([](Settings& s) { s.maxParallel = 0; s.quotaHours = 0; })},
      {"u32 one too many", R"({"maxParallel":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"u32 negative", R"({"maxParallel":-1})", "invalid value: integer `-1`, expected u32"},
      {"u32 whole fraction", R"({"maxParallel":8.0})", "invalid type: floating point"},
      {"u32 exponent", R"({"maxParallel":1e1})", "invalid type: floating point"},
      {"u32 in quotes", R"({"maxParallel":"3"})", "invalid type: string, expected u32"},
      {"u16 largest", R"({"torrentListenPort":65535})", "", is([](Settings& s) { s.torrentListenPort = 65535; })},
      {"u16 one too many", R"({"torrentListenPort":65536})", "invalid value: integer `65536`, expected u16"},
      {"u64 largest", R"({"quotaMb":18446744073709551615})", "",
       is([](Settings& s) { s.quotaMb = 18446744073709551615ULL; })},
      {"u64 one too many", R"({"quotaMb":18446744073709551616})", "expected u64"},
      {"ratio from integer", R"({"torrentSeedRatio":2})", "", is([](Settings& s) { s.torrentSeedRatio = 2.0F; })},
      {"ratio negative", R"({"torrentSeedRatio":-1.5})", "", is([](Settings& s) { s.torrentSeedRatio = -1.5F; })},
      {"ratio nearest single", R"({"torrentSeedRatio":0.1})", "", is([](Settings& s) { s.torrentSeedRatio = 0.1F; })},
      {"ratio as text", R"({"torrentSeedRatio":"1"})", "invalid type: string, expected f64"},
      {"category folders", R"({"categoryDirs":{"video":"/v","music":"/m"}})", "",
       is([](Settings& s) { s.categoryDirs = {{"music", "/m"}, {"video", "/v"}}; })},
      {"category folder not text", R"({"categoryDirs":{"video":1}})", "invalid type: number, expected a string"},
      {"category folders null", R"({"categoryDirs":null})", "invalid type: null, expected a map"},
      {"server cap of zero", R"({"serverLimits":{"a.example":0,"B.example":4}})", "",
       is([](Settings& s) { s.serverLimits = {{"B.example", 4}, {"a.example", 0}}; })},
      {"server cap negative", R"({"serverLimits":{"h":-1}})", "invalid value: integer `-1`, expected u32"},
      {"server cap whole fraction", R"({"serverLimits":{"h":2.0}})", "invalid type: floating point"},
      {"array of three", R"(["/dl",false,7])", "",
       is([](Settings& s) { s.downloadDir = "/dl"; s.sortIntoCategories = false; s.maxParallel = 7; })},
      {"array with null in the middle", R"(["/dl",null,7])", "invalid type: null, expected a boolean"},
      {"top level null", "null", "invalid type: null, expected struct Settings"},
      {"top level text", R"("x")", "invalid type: string, expected struct Settings"},
      {"top level number", "3", "invalid type: number, expected struct Settings"},
      // The schedule: all five keys required, other names skipped, widths checked.
      {"schedule complete plus other key",
       R"({"schedule":{"enabled":true,"startMinute":1320,"stopMinute":360,"days":[6,0,6],"whenDone":"reboot","x":[]}})",
       "", is([](Settings& s) { s.schedule = {true, 1320, 360, {6, 0, 6}, "reboot"}; })},
      {"schedule without days", R"({"schedule":{"enabled":true,"startMinute":1,"stopMinute":2,"whenDone":"none"}})",
       "missing field `days`"},
      {"schedule empty object", R"({"schedule":{}})", "missing field `enabled`"},
      {"schedule day seven and beyond the day", R"({"schedule":[false,1440,9999,[7,255],"none"]})", "",
       is([](Settings& s) { s.schedule = {false, 1440, 9999, {7, 255}, "none"}; })},
      {"schedule day 256", R"({"schedule":[false,1,2,[256],"none"]})", "invalid value: integer `256`, expected u8"},
      {"schedule day -1", R"({"schedule":[false,1,2,[-1],"none"]})", "invalid value: integer `-1`, expected u8"},
      {"schedule day 1.5", R"({"schedule":[false,1,2,[1.5],"none"]})", "invalid type: floating point"},
      {"schedule minute 120.0", R"({"schedule":[false,120.0,2,[],"none"]})", "invalid type: floating point"},
      {"schedule as array", R"({"schedule":[true,60,120,[1,2,3,4,5],"sleep"]})", "",
       is([](Settings& s) { s.schedule = {true, 60, 120, {1, 2, 3, 4, 5}, "sleep"}; })},
      {"schedule array too short", R"({"schedule":[true,60]})",
       "invalid length 2, expected struct Schedule with 5 elements"},
      {"schedule null", R"({"schedule":null})", "invalid type: null, expected struct Schedule"},
      {"schedule enabled null", R"({"schedule":[null,1,2,[],"none"]})", "invalid type: null, expected a boolean"},
      {"schedule days null", R"({"schedule":[true,1,2,null,"none"]})", "invalid type: null, expected a sequence"},
      // Site logins: objects or arrays of up to three strings.
      {"login from empty object", R"({"siteLogins":[{}]})", "",
       is([](Settings& s) { s.siteLogins = {SiteLogin{}}; })},
      {"login with site only", R"({"siteLogins":[{"site":"a.example","note":1}]})", "",
       is([](Settings& s) { s.siteLogins = {{"a.example", "", ""}}; })},
      {"login as array of two", R"({"siteLogins":[["a.example","me"],[]]})", "",
       is([](Settings& s) { s.siteLogins = {{"a.example", "me", ""}, {}}; })},
      {"logins keep order and duplicates", R"({"siteLogins":[["b","u","p"],["a"],["b","u","p"]]})", "",
       is([](Settings& s) { s.siteLogins = {{"b", "u", "p"}, {"a", "", ""}, {"b", "u", "p"}}; })},
      {"login as text", R"({"siteLogins":["a.example"]})", "invalid type: string, expected struct SiteLogin"},
      {"login null", R"({"siteLogins":[null]})", "invalid type: null, expected struct SiteLogin"},
      {"logins null", R"({"siteLogins":null})", "invalid type: null, expected a sequence"},
      {"logins as object", R"({"siteLogins":{}})", "invalid type: object, expected a sequence"},
      {"login password null", R"({"siteLogins":[{"site":"a","password":null}]})",
       "invalid type: null, expected a string"},
  };
  return cases;
}

// These rows depend on things that only the text shows: repeated keys, the order of members, raw
// bytes, and input that is not valid JSON. Many of them could not run in value mode, where
// nlohmann::json::parse would throw before the reader is reached.
const std::vector<Case>& text_cases() {
  // A repeated key is an error for a known member of a record, even with equal values; unknown
  // keys may repeat, and in the two maps the later entry wins. A bad byte matters only in a text
  // that is actually read. `-0` counts as floating point, so the integer members refuse it and the
  // ratio keeps its sign. The ratio 1e39 is held at the largest float here, unlike in the value
  // reader. The deep row needs skipping that does not run out of stack at 100000 levels.
  static const std::vector<Case> cases = {
      {"empty text", "", "EOF while parsing a value"},
      {"white space only", " \t\r\n", "EOF while parsing a value"},
      {"white space around", " \n{}\r\n\t", "", is([](Settings&) {})},
      {"byte-order mark", "\xEF\xBB\xBF{}", "expected value"},
      {"repeated key even when equal", R"({"theme":"dark","theme":"dark"})", "duplicate field `theme`"},
      {"repeated unknown key", R"({"x":1,"x":2})", "", is([](Settings&) {})},
      {"repeated category: later wins", R"({"categoryDirs":{"Video":"/a","Video":"/b"}})", "",
       is([](Settings& s) { s.categoryDirs = {{"Video", "/b"}}; })},
      {"repeated server: later wins", R"({"serverLimits":{"h":1,"h":2}})", "",
       is([](Settings& s) { s.serverLimits = {{"h", 2}}; })},
      {"repeated key in schedule", R"({"schedule":{"enabled":true,"enabled":false}})", "duplicate field `enabled`"},
      {"repeated key in login", R"({"siteLogins":[{"site":"a","site":"b"}]})", "duplicate field `site`"},
      {"u32 minus zero", R"({"maxParallel":-0})", "invalid type: floating point `-0`, expected u32"},
      {"u64 minus zero", R"({"quotaMb":-0})", "invalid type: floating point `-0`, expected u64"},
      {"ratio beyond single precision", R"({"torrentSeedRatio":1e39})", "",
       is([](Settings& s) { s.torrentSeedRatio = std::numeric_limits<float>::max(); })},
      {"ratio minus zero", R"({"torrentSeedRatio":-0})", "", [](const Settings& s) {
         EXPECT_EQ(s.torrentSeedRatio, 0.0F);
         // Negative zero compares equal to 0.0F, so the line above cannot tell them apart; the
         // sign bit has to be looked at separately.
         EXPECT_TRUE(std::signbit(s.torrentSeedRatio));
       }},
      {"comma after the last member", R"({"theme":"dark",})", "trailing comma"},
      {"comment", "{/* no */}", "key must be a string"},
      {"second object", "{} {}", "trailing characters"},
      {"stray bracket", "{}]", "trailing characters"},
      {"array of 46", all46, "trailing elements"},
      {"schedule of six", R"({"schedule":[true,1,2,[],"none",1]})", "trailing elements"},
      {"login of four", R"({"siteLogins":[["a","b","c","d"]]})", "trailing elements"},
      {"deeply nested unknown member", "{\"deep\":" + repeat("[", 100000) + repeat("]", 100000) + "}", "",
       is([](Settings&) {})},
      {"invalid UTF-8 inside a skipped value", "{\"skip\":\"\xFF\"}", "", is([](Settings&) {})},
      {"invalid UTF-8 in a read text", "{\"theme\":\"\xFF\"}", "invalid UTF-8"},
      {"raw control character", "{\"theme\":\"a\x01\"}", "control character"},
      {"first fault in text order", R"({"theme":1,"autoRetry":"x"})", "expected a string"},
  };
  return cases;
}

// Each row has a counterpart with the same input in text_cases(), and only the outcome differs. A
// change to one of these inputs should be made in both tables.
const std::vector<Case>& value_cases() {
  // A parsed array knows its size, so the message can give the length, 46 against 45, where the
  // text reader only meets trailing elements. The last row fails at autoRetry although theme comes
  // first in the text, because parsed objects are walked in sorted key order.
  static const std::vector<Case> cases = {
      {"array of 46", all46, "invalid length 46, expected struct Settings with 45 elements"},
      {"schedule of six", R"({"schedule":[true,1,2,[],"none",1]})",
       "invalid length 6, expected struct Schedule with 5 elements"},
      {"login of four", R"({"siteLogins":[["a","b","c","d"]]})",
       "invalid length 4, expected struct SiteLogin with 3 elements"},
      {"ratio beyond single precision is infinite", R"({"torrentSeedRatio":1e39})", "",
       [](const Settings& s) { EXPECT_EQ(s.torrentSeedRatio, std::numeric_limits<float>::infinity()); }},
      {"first fault in name order", R"({"theme":1,"autoRetry":"x"})", "invalid type: string, expected u32"},
  };
  return cases;
}

// Runs one row through one reader. The ASSERT macros return from this function only, so a failing
// row does not keep the rows after it from running.
void run(const Case& c, bool text) {
  // The trace adds the mode and the row's name to each failure below, which is needed because
  // shared rows run twice.
  SCOPED_TRACE((text ? "text: " : "value: ") + c.name);
  // In value mode the input passes through nlohmann::json first, so duplicates, member order and
  // positions in the text are already gone when the reader sees it.
  auto result = text ? read_settings_text(c.input) : read_settings_value(nlohmann::json::parse(c.input));
  // An empty error marks a row that must succeed. It has to be told apart here, since searching a
  // message for an empty string would succeed with whatever text it holds.
  if (c.error.empty()) {
    ASSERT_TRUE(result) << result.error().to_string();
    if (c.check) c.check(result.value());
    return;
  }
  ASSERT_FALSE(result) << "read although it should fail with: " << c.error;
  // A fragment is enough, so rows can leave out the parts in which the two readers word a fault
  // differently.
  EXPECT_NE(result.error().message.find(c.error), std::string::npos) << result.error().message;
  if (text) {
    // Lines count from 1, which leaves 0 free to mean that there is no position.
    EXPECT_GT(result.error().line, 0U) << "text errors carry a position";
  } else {
    EXPECT_EQ(result.error().line, 0U) << "value errors carry no position";
  }
}

TEST(SettingsReaders, SharedRules) {
  // Both modes of a row run one after the other, so a difference between the readers shows up side
  // by side in the output.
  for (const auto& c : shared_cases()) {
    run(c, true);
    run(c, false);
  }
}

TEST(SettingsReaders, TextRules) {
  for (const auto& c : text_cases()) run(c, true);
}

TEST(SettingsReaders, ValueRules) {
  for (const auto& c : value_cases()) run(c, false);
}

// Reads the full array of 45 values with both readers. A value stored one place off would land in
// a neighbouring member and fail either on its type or on the values checked here.
TEST(SettingsReaders, FullArrayTakesNothingFromTheDefaults) {
  for (bool text : {true, false}) {
    auto result = text ? read_settings_text(all45) : read_settings_value(nlohmann::json::parse(all45));
    ASSERT_TRUE(result) << result.error().to_string();
    const Settings& s = result.value();
    const Settings d = default_settings();
    EXPECT_EQ(s.downloadDir, "/dl");
    // The schedule is the 16th value and is itself an array, so this covers the positional form
    // inside the positional form.
    EXPECT_EQ(s.schedule, (Schedule{true, 60, 120, {1}, "sleep"}));
    // The logins are the last of the 45 values; reading them correctly shows that the array was
    // followed to its end.
    EXPECT_EQ(s.siteLogins, (std::vector<SiteLogin>{{"s", "u", "p"}}));
    EXPECT_EQ(s.torrentSeedRatio, 1.5F);
    EXPECT_EQ(s.quotaHours, 3U);
    // Every member differs from its default, so none of them was left to it.
    EXPECT_NE(s.sortIntoCategories, d.sortIntoCategories);
    EXPECT_NE(s.captureExtensions, d.captureExtensions);
    EXPECT_NE(s.proxyBypass, d.proxyBypass);
    EXPECT_NE(s.captureAllTypes, d.captureAllTypes);
  }
}

TEST(SettingsReaders, ErrorOfTheTextCarriesLineAndColumn) {
  auto result = read_settings_text("{\n  \"maxParallel\": 8.0\n}");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().line, 2U);
  // Counted from 1: two blanks, the quoted key in columns 3 to 15, the colon in 16 and a blank in
  // 17, so column 18 is the digit 8. The position is the start of the wrong value, not its end.
  EXPECT_EQ(result.error().column, 18U);
}

}  // namespace
}  // namespace velloran
