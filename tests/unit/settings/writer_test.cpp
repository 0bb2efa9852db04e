// The two written forms: the compact answer and the indented file text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "settings/settings_reader.h"
#include "settings/settings_writer.h"

namespace velloran {
namespace {

// A record whose values show the written order, the escapes and the number form. Both forms are
// tested against it, so a change here also changes the expected texts below.
Settings sample() {
  Settings s = default_settings();
  s.downloadDir = "C:\\Users\\Zoë\\Downloads";
  s.theme = "a\"\x01\x1f\b\t/";
  s.captureExtensions = "ZIP";
  s.excludedSites = "";
  s.userAgent = "UA";
  s.torrentSeedRatio = 0.1F;
  // The day list is written as it stands, neither sorted nor rid of the second 6.
  s.schedule.days = {6, 0, 6};
  // Maps are written in key order, not in the order of insertion, so "music" comes before "video".
  // Keys compare by byte, which puts "Zeta.example" before "alpha.example" because capitals
  // precede small letters in ASCII.
  s.categoryDirs["video"] = "/v";
  s.categoryDirs["music"] = "/m";
  s.serverLimits["alpha.example"] = 2;
  s.serverLimits["Zeta.example"] = 0;
  s.proxyPass = "stored-proxy";
  s.siteLogins = {{"a.example", "me", "stored-1"}, {"b.example", "", ""}};
  return s;
}

TEST(SettingsWriter, FileForm) {
  // The whole text is compared, so member order, the two-space indent and the missing newline at
  // the end are all part of the expected form.
  const std::string expected = R"({
  "downloadDir": "C:\\Users\\Zoë\\Downloads",
  "sortIntoCategories": true,
  "maxParallel": 3,
  "connectionsPerDownload": 8,
  "speedLimitKbps": 0,
  "clipboardWatch": true,
  "startOnLogin": true,
  "minimizeToTray": true,
  "theme": "a\"\u0001\u001f\b\t/",
  "notifyOnComplete": true,
  "autoRetry": 5,
  "captureExtensions": "ZIP",
  "excludedSites": "",
  "seedAfterDownload": false,
  "torrentListenPort": 0,
  "schedule": {
    "enabled": false,
    "startMinute": 120,
    "stopMinute": 420,
    "days": [
      6,
      0,
      6
    ],
    "whenDone": "none"
  },
  "userAgent": "UA",
  "onboardingDone": false,
  "proxy": "",
  "showAddPopup": true,
  "showCompletePopup": true,
  "loginSetupDone": false,
  "onDuplicate": "copy",
  "soundOnComplete": false,
  "soundOnFailed": false,
  "torrentUploadLimitKbps": 0,
  "torrentSeedRatio": 0.1,
  "torrentPeerLimit": 0,
  "torrentDht": true,
  "torrentUpnp": true,
  "torrentExtraTrackers": true,
  "categoryDirs": {
    "music": "/m",
    "video": "/v"
  },
  "virusScan": false,
  "keepServerDate": false,
  "showVideoButton": true,
  "captureAllTypes": true,
  "proxyMode": "",
  "proxyUser": "",
  "proxyPass": "stored-proxy",
  "proxyBypass": "localhost 127.0.0.1",
  "serverLimits": {
    "Zeta.example": 0,
    "alpha.example": 2
  },
  "quotaEnabled": false,
  "quotaMb": 2048,
  "quotaHours": 5,
  "siteLogins": [
    {
      "site": "a.example",
      "user": "me",
      "password": "stored-1"
    },
    {
      "site": "b.example",
      "user": "",
      "password": ""
    }
  ]
})";
  EXPECT_EQ(settings_file_text(sample()), expected);
}

TEST(SettingsWriter, AnswerFormIsCompactWithTheSameKeys) {
  const std::string answer = serialize_settings(sample());
  EXPECT_TRUE(answer.starts_with(R"({"downloadDir":"C:\\Users\\Zoë\\Downloads","sortIntoCategories":true,)"));
  EXPECT_NE(answer.find(R"("schedule":{"enabled":false,"startMinute":120,"stopMinute":420,"days":[6,0,6],"whenDone":"none"})"),
            std::string::npos);
  EXPECT_NE(answer.find(R"("categoryDirs":{"music":"/m","video":"/v"})"), std::string::npos);
  EXPECT_NE(answer.find(R"("serverLimits":{"Zeta.example":0,"alpha.example":2})"), std::string::npos);
  // The closing brace in the searched text also shows that siteLogins is the last member.
  EXPECT_NE(answer.find(R"("siteLogins":[{"site":"a.example","user":"me","password":"stored-1"},{"site":"b.example","user":"","password":""}]})"),
            std::string::npos);
  // Both forms carry the same values: the file text, with its white space removed outside
  // strings, is the answer.
  std::string squeezed;
  bool in_string = false;
  const std::string file = settings_file_text(sample());
  for (std::size_t i = 0; i < file.size(); ++i) {
    char c = file[i];
    // An escape is copied as a pair. Otherwise the \" in the theme would count as the end of the
    // string, and from there on white space would be dropped or kept in the wrong places.
    if (in_string && c == '\\') {
      squeezed += c;
      squeezed += file[++i];
      continue;
    }
    if (c == '"') in_string = !in_string;
    if (in_string || (c != ' ' && c != '\n')) squeezed += c;
  }
  EXPECT_EQ(squeezed, answer);
}

TEST(SettingsWriter, EmptyContainersStayOnTheKeyLine) {
  Settings s = default_settings();
  const std::string file = settings_file_text(s);
  // Each text includes the line breaks around the member, so a bracket pair split over two lines
  // would not be found. "days" is indented by four spaces because it lies inside "schedule", and
  // siteLogins has no comma as the last member.
  for (const char* line : {"\n    \"days\": [],\n", "\n  \"categoryDirs\": {},\n", "\n  \"serverLimits\": {},\n",
                           "\n  \"siteLogins\": []\n}"}) {
    EXPECT_NE(file.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(file.front(), '{');
  EXPECT_EQ(file.back(), '}');
}

// The ratio is written with the fewest digits that give the same float again: a third becomes
// 0.33333334, not the longer digits of a double. Whole numbers keep ".0". The forms part only for
// values JSON cannot hold: the answer says null, while the file takes the largest finite float of
// the same sign, or 0.0 for a value that is not a number, so that it can be read again.
TEST(SettingsWriter, SeedRatioIsShortestWithAPoint) {
  const float inf = std::numeric_limits<float>::infinity();
  const float largest = std::numeric_limits<float>::max();
  struct Case {
    float ratio;
    const char* answer;
    const char* file;
  };
  const Case cases[] = {
      {0.0F, "0.0", "0.0"},
      {-0.0F, "-0.0", "-0.0"},
      {2.0F, "2.0", "2.0"},
      {100.0F, "100.0", "100.0"},
      {1.5F, "1.5", "1.5"},
      {0.1F, "0.1", "0.1"},
      {1.0F / 3.0F, "0.33333334", "0.33333334"},
      {-1.5F, "-1.5", "-1.5"},
      {1e-7F, "1e-7", "1e-7"},
      {largest, "3.4028235e38", "3.4028235e38"},
      {inf, "null", "3.4028235e38"},
      {-inf, "null", "-3.4028235e38"},
      {std::numeric_limits<float>::quiet_NaN(), "null", "0.0"},
  };
  for (const auto& c : cases) {
    Settings s = default_settings();
    s.torrentSeedRatio = c.ratio;
    const std::string answer = serialize_settings(s);
    const std::string file = settings_file_text(s);
    EXPECT_NE(answer.find(std::string("\"torrentSeedRatio\":") + c.answer + ","), std::string::npos) << c.answer;
    EXPECT_NE(file.find(std::string("\"torrentSeedRatio\": ") + c.file + ",\n"), std::string::npos) << c.file;
    // The file always reads back, to the same value where the value was finite.
    auto back = read_settings_text(file);
    ASSERT_TRUE(back) << back.error().to_string();
    if (std::isfinite(c.ratio)) {
      EXPECT_EQ(back.value().torrentSeedRatio, c.ratio);
      // -0.0 and 0.0 compare equal, so the sign needs a check of its own.
      EXPECT_EQ(std::signbit(back.value().torrentSeedRatio), std::signbit(c.ratio));
    }
  }
}

TEST(SettingsWriter, FileTextReadsBackToTheSameRecord) {
  Settings s = sample();
  s.schedule = {true, 1320, 360, {1, 2, 3, 4, 5}, "shutdown"};
  // The largest values of 64, 16 and 32 bits. A reader that went through a double would round this
  // one up to 2 to the power of 64 and lose the value.
  s.quotaMb = 18446744073709551615ULL;
  s.torrentListenPort = 65535;
  s.maxParallel = 4294967295U;
  for (const std::string& text : {settings_file_text(s), serialize_settings(s)}) {
    auto back = read_settings_text(text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back.value(), s);
  }
}

}  // namespace
}  // namespace velloran
