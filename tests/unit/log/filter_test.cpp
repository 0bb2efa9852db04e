#include "log/filter.h"

#include <gtest/gtest.h>

namespace velloran::log {
namespace {

using L = spdlog::level::level_enum;

TEST(LogFilter, ParsesDirectivesOrRejectsTheWholeText) {
  struct Case {
    const char* text;
    std::optional<Filter> expected;
  } cases[] = {
      {"debug", Filter{L::debug, {}}},
      {"off", Filter{L::off, {}}},
      {"WARN", Filter{L::warn, {}}},
      {"info,velloran_lib::http=debug", Filter{L::info, {{"velloran_lib::http", L::debug}}}},
      {" error , libtorrent = off ", Filter{L::err, {{"libtorrent", L::off}}}},
      {"velloran_lib=trace", Filter{L::info, {{"velloran_lib", L::trace}}}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"verbose", std::nullopt},
      {"info,", std::nullopt},
      {"info,,debug", std::nullopt},
      {"=debug", std::nullopt},
      {"velloran_lib=", std::nullopt},
      {"velloran_lib=loud", std::nullopt},
      {"a=b=c", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_filter(c.text), c.expected) << '"' << c.text << '"';
}

TEST(LogFilter, DefaultQuietensTheTorrentEngineOnly) {
  auto f = default_filter();
  EXPECT_EQ(f.default_level, L::info);
  EXPECT_EQ(f.rules, (std::vector<std::pair<std::string, L>>{{"libtorrent", L::warn}, {"spdlog", L::warn}}));
}

}  // namespace
}  // namespace velloran::log
