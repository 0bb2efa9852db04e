// The settings commands: every repair and refusal of a new record, and what follows a save.
#include <gtest/gtest.h>

#include "commands/settings_rules.h"
#include "http/proxy.h"
#include "commands_fixture.h"

namespace velloran::testing {
namespace {

using nlohmann::json;

class SettingsCommands : public CommandsFixture {
 protected:
  json current() { return ok("get_settings"); }
  json store(json changes) {
    json s = current();
    s.update(changes);
    return ok("set_settings", json{{"settings", s}});
  }
  std::string refuse(json changes) {
    json s = current();
    s.update(changes);
    return error("set_settings", json{{"settings", s}});
  }
};

TEST_F(SettingsCommands, Repairs) {
  const struct {
    json in;
    const char* key;
    json stored;
  } cases[] = {
      {{{"connectionsPerDownload", 0}}, "connectionsPerDownload", 1},
      {{{"connectionsPerDownload", 40}}, "connectionsPerDownload", 32},
      {{{"maxParallel", 0}}, "maxParallel", 1},
      {{{"maxParallel", 99}}, "maxParallel", 16},
      {{{"autoRetry", 25}}, "autoRetry", 20},
      {{{"autoRetry", 0}}, "autoRetry", 0},
      {{{"theme", ""}}, "theme", "system"},
      {{{"theme", "dark"}}, "theme", "dark"},
      {{{"onDuplicate", "overwrite"}}, "onDuplicate", "copy"},
      {{{"torrentSeedRatio", -2}}, "torrentSeedRatio", 0.0},
      {{{"torrentSeedRatio", 250}}, "torrentSeedRatio", 100.0},
      {{{"torrentPeerLimit", 9000}}, "torrentPeerLimit", 500},
      {{{"proxyMode", "auto"}, {"proxy", ""}}, "proxyMode", "off"},
      {{{"proxyMode", "auto"}, {"proxy", "10.0.0.1:3128"}}, "proxyMode", "manual"},
      {{{"quotaHours", 0}}, "quotaHours", 1},
      {{{"quotaHours", 1000}}, "quotaHours", 720},
      {{{"quotaMb", 0}}, "quotaMb", 1},
      {{{"serverLimits", {{"alpha", 0}, {" ", 4}, {"beta", 33}, {"gamma", 8}}}}, "serverLimits", {{"gamma", 8}}},
      {{{"userAgent", "A\nB"}}, "userAgent", std::string(default_user_agent)},
      {{{"userAgent", "   "}}, "userAgent", std::string(default_user_agent)},
      {{{"userAgent", "  Agent/1"}}, "userAgent", "  Agent/1"},
  };
  for (const auto& c : cases) EXPECT_EQ(store(c.in)[c.key], c.stored) << c.in.dump();

  const auto schedule = store({{"schedule", {{"enabled", false}, {"startMinute", 1500}, {"stopMinute", 1440},
                                             {"days", {1, 9, 3, 7, 3}}, {"whenDone", "Sleep"}}}})["schedule"];
  EXPECT_EQ(schedule["startMinute"], 60);
  EXPECT_EQ(schedule["stopMinute"], 0);
  EXPECT_EQ(schedule["days"], json({1, 3, 3}));
  EXPECT_EQ(schedule["whenDone"], "none");

  const auto logins = store({{"siteLogins", {{{"site", " "}, {"user", "u"}, {"password", "p"}},
                                             {{"site", "a.test"}, {"user", "u\r"}, {"password", "p"}},
                                             {{"site", "b.test"}, {"user", "u"}, {"password", "p\n"}}}}})["siteLogins"];
  ASSERT_EQ(logins.size(), 1U);
  EXPECT_EQ(logins[0]["site"], "b.test");
}

TEST_F(SettingsCommands, RefusalsChangeNothing) {
  const auto before = current();
  const struct {
    json in;
    std::string_view text;
  } cases[] = {
      {{{"downloadDir", "Downloads"}}, commands::kNeedAbsoluteDir},
      {{{"downloadDir", "Downloads"}, {"proxy", "http://:8080"}}, commands::kNeedAbsoluteDir},
      {{{"proxy", "http://:8080"}}, commands::kBadProxy},
      {{{"proxyMode", "auto"}, {"proxy", "  "}}, commands::kBadProxy},
      {{{"proxy", "ftp://host:21"}}, commands::kBadProxy},
      {{{"proxy", "http://host:99999"}}, commands::kBadProxy},
      {{{"maxParallel", -1}}, "invalid args `settings` for command `set_settings`: "},
  };
  for (const auto& c : cases) {
    const auto text = refuse(c.in);
    EXPECT_EQ(text.substr(0, c.text.size()), c.text) << c.in.dump();
  }
  EXPECT_EQ(current(), before);
}

TEST_F(SettingsCommands, ProxyTexts) {
  const struct {
    const char* text;
    bool usable;
  } cases[] = {{"socks5://host:1080", true}, {"10.0.0.1:3128", true},  {"proxybox:8080", true},
               {"https://p.test", true},     {"socks4a://h:1", true},  {"socks5h://h:1", true},
               {"http://:8080", false},      {"  ", false},            {"ftp://h:21", false},
               {"http://[::1:8080", false},  {"gopher://h:70", false}};
  for (const auto& c : cases) EXPECT_EQ(commands::usable_proxy_text(c.text), c.usable) << c.text;
}

// settings.json protects only the password field: credentials typed into the address move
// there, and the client reaches the proxy with the same address as before.
TEST_F(SettingsCommands, ProxyCredentialsMoveOutOfTheAddress) {
  const struct {
    const char* proxy;
    const char* user;
    const char* pass;
    const char* stored;
    const char* stored_user;
    const char* stored_pass;
    const char* client;  // what the HTTP client is given, as before the move
  } cases[] = {
      {"http://me:s%40cret@127.0.0.1:3128", "", "", "http://127.0.0.1:3128", "me", "s@cret",
       "http://me:s%40cret@127.0.0.1:3128"},
      {"me:pw-4718@10.0.0.1:3128", "", "", "10.0.0.1:3128", "me", "pw-4718", "http://me:pw-4718@10.0.0.1:3128"},
      {"socks5h://only-user@h:1080/", "", "", "socks5h://h:1080/", "only-user", "", "socks5h://only-user@h:1080"},
      // The fields were already what the proxy was given; the address's pair was ignored.
      {"http://old:gone@h:8080", "field", "fpw-2291", "http://h:8080", "field", "fpw-2291", "http://field:fpw-2291@h:8080"},
      {"http://h:8080/a@b", "", "", "http://h:8080/a@b", "", "", "http://h:8080/a@b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    const auto stored = store({{"proxyMode", "manual"}, {"proxy", c.proxy}, {"proxyUser", c.user}, {"proxyPass", c.pass}});
    EXPECT_EQ(stored["proxy"], c.stored);
    EXPECT_EQ(stored["proxyUser"], c.stored_user);
    EXPECT_EQ(stored["proxyPass"], c.stored_pass);
    const Settings now = *manager->store->settings.read();
    EXPECT_EQ(system_proxy(ProxySettings{now.proxyMode, now.proxy, now.proxyUser, now.proxyPass}), c.client);
    std::ifstream in(data / "settings.json");
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(json::parse(file)["proxy"], c.stored);
    if (*c.stored_pass) {
      EXPECT_EQ(file.find(c.stored_pass), std::string::npos) << file;
    }
  }
}

TEST_F(SettingsCommands, OnlyADownloadDirGivesDefaultsAndEffectsFollow) {
  const auto stored = ok("set_settings", json{{"settings", {{"downloadDir", downloads.string()}, {"speedLimitKbps", 64},
                                                            {"startOnLogin", false}}}});
  EXPECT_EQ(stored["maxParallel"], 3);
  EXPECT_EQ(stored["theme"], "light");
  EXPECT_EQ(manager->limiter->rate(), 64U * 1024U);
  EXPECT_EQ(desktop.log(), std::vector<std::string>{"login off"});
  // Saved to the file, and unchanged start-on-login touches nothing.
  std::ifstream in(data / "settings.json");
  EXPECT_EQ(json::parse(in)["speedLimitKbps"], 64);
  (void)store({{"speedLimitKbps", 0}});
  EXPECT_EQ(desktop.log().size(), 1U);
  EXPECT_EQ(manager->limiter->rate(), 0U);
  // A huge limit saturates instead of wrapping.
  (void)store({{"speedLimitKbps", 18446744073709551615ULL}});
  EXPECT_EQ(manager->limiter->rate(), 18446744073709551615ULL);
}

}  // namespace
}  // namespace velloran::testing
