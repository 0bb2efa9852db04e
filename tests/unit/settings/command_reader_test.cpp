// The settings command's argument: lookup of "settings", the wrapped failure texts, and the
// number rules of values the page's bridge has already parsed.
#include <gtest/gtest.h>

#include "settings/settings_command.h"

namespace velloran {
namespace {

using nlohmann::json;

// A successful read comes back as the marker "<read>", so a case that should have failed shows up
// as a plain text mismatch and error() is never called on a success.
std::string failure_of(const json& args) {
  auto result = settings_from_value(args);
  return result ? "<read>" : result.error().message;
}

// The whole message is compared, not a fragment, so a changed word, quote or prefix fails here.
TEST(SettingsCommandReader, FailureTexts) {
  const std::string prefix = "invalid args `settings` for command `set_settings`: ";
  // Arguments that are not objects count as lacking the key. 4294967296 is 2^32, one above the u32
  // range, and -0.0 stays a floating point number although it equals zero. With theme and
  // autoRetry both wrong, autoRetry is reported, because nlohmann::json keeps object keys sorted.
  // In the positional array the null is the 16th value, which is the place of schedule.
  const std::pair<json, std::string> cases[] = {
      {json::object(), prefix + "command set_settings missing required key settings"},
      {json::array({1}), prefix + "command set_settings missing required key settings"},
      {json("settings"), prefix + "command set_settings missing required key settings"},
      {json::binary({1, 2, 3}),
       prefix + "command set_settings expected a value for key settings but the IPC call used a bytes payload"},
      {json{{"settings", nullptr}}, prefix + "invalid type: null, expected struct Settings"},
      {json{{"settings", 5}}, prefix + "invalid type: number, expected struct Settings"},
      {json{{"settings", {{"maxParallel", 3.0}}}}, prefix + "invalid type: floating point, expected u32"},
      {json{{"settings", {{"maxParallel", -0.0}}}}, prefix + "invalid type: floating point, expected u32"},
      {json{{"settings", {{"maxParallel", -1}}}}, prefix + "invalid value: integer `-1`, expected u32"},
      {json{{"settings", {{"maxParallel", 4294967296ULL}}}},
       prefix + "invalid value: integer `4294967296`, expected u32"},
      {json{{"settings", {{"torrentListenPort", 65536}}}}, prefix + "invalid value: integer `65536`, expected u16"},
      {json{{"settings", {{"speedLimitKbps", nullptr}}}}, prefix + "invalid type: null, expected u64"},
      {json{{"settings", {{"theme", 1}, {"autoRetry", "x"}}}}, prefix + "invalid type: string, expected u32"},
      {json{{"settings", json::array({"/dl", true, 3, 8, 0, true, true, true, "light", true, 5, "", "", false, 0,
                                      nullptr})}},
       prefix + "invalid type: null, expected struct Schedule"},
      {json{{"settings", {{"schedule", {{"enabled", true}}}}}}, prefix + "missing field `startMinute`"},
      {json{{"settings", {{"siteLogins", json::array({nullptr})}}}},
       prefix + "invalid type: null, expected struct SiteLogin"},
  };
  // The rows carry no names, so the dumped argument tells which one failed.
  for (const auto& [args, text] : cases) EXPECT_EQ(failure_of(args), text) << args.dump();
}

// Keys match by exact case: "speedlimitkbps" counts as unknown, is skipped like unknownKey, and
// leaves speedLimitKbps at its default.
TEST(SettingsCommandReader, ReadsWithDefaultsAndClearPasswords) {
  json args = {{"settings",
                {{"theme", "dark"},
                 {"speedlimitkbps", 5},
                 {"unknownKey", {{"nested", nullptr}}},
                 {"proxyPass", "vlp1:file:AAAA"},
                 {"siteLogins", json::array({{{"site", "a.example"}, {"password", "p@ss"}}})},
                 {"maxParallel", 3U},
                 {"torrentSeedRatio", 1e39}}}};
  auto result = settings_from_value(args);
  ASSERT_TRUE(result) << result.error().message;
  // Starting from the defaults makes the comparison cover the members the argument leaves out as
  // well.
  Settings expected = default_settings();
  expected.theme = "dark";
  expected.maxParallel = 3;
  // Passwords arrive in the clear and are taken as they come, even one that looks protected.
  expected.proxyPass = "vlp1:file:AAAA";
  expected.siteLogins = {{"a.example", "", "p@ss"}};
  // 1e39 is above the largest float, about 3.4e38, so narrowing gives infinity.
  expected.torrentSeedRatio = std::numeric_limits<float>::infinity();
  EXPECT_EQ(result.value(), expected);

  // An array gives the members by position, so an empty one leaves them all at their defaults.
  auto empty = settings_from_value(json{{"settings", json::array()}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty.value(), default_settings());
}

}  // namespace
}  // namespace velloran
