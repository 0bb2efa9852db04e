// Runs the web-platform-tests URL data: every parsing case, and every host-to-ASCII case.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include <unicode/uchar.h>

#include "url/form_urlencoded.h"
#include "url/url.h"

namespace velloran {
namespace {

nlohmann::json load(const std::string& name) {
  std::ifstream file(std::string(VELLORAN_FIXTURES_DIR) + "/url/" + name);
  EXPECT_TRUE(file.good()) << name;
  return nlohmann::json::parse(file);
}

// Host cases whose expected result follows a newer Unicode IDNA mapping table than the one
// in ICU 72 (Unicode 15.0). They run on their own below, once ICU carries Unicode 16.
const std::map<std::string, std::string>& idna_table_skips() {
  static const std::map<std::string, std::string> skips = {
      {"look\u180Eout.net", "U+180E became ignored in Unicode 16; disallowed before"},
      {"look\u206Bout.net", "U+206B became ignored in Unicode 16; disallowed before"},
      {"\u04C0.com", "U+04C0 became mapped to U+04CF in Unicode 16; disallowed before"},
      {"\U0002F868.com", "U+2F868 became mapped to U+36FC in Unicode 16; disallowed before"},
      {"\u2183.com", "U+2183 became mapped to U+2184 in Unicode 16; disallowed before"},
      {"\u1E9E.com", "U+1E9E maps to U+00DF since Unicode 15.1; to \"ss\" before"},
      {"\u1E9E.foo.com", "U+1E9E maps to U+00DF since Unicode 15.1; to \"ss\" before"},
  };
  return skips;
}

std::string describe(const nlohmann::json& c) {
  std::string out = "input: " + c["input"].dump();
  if (c.contains("base")) out += "  base: " + c["base"].dump();
  return out;
}

void check_parsing_case(const nlohmann::json& c) {
  std::optional<Url> base;
  if (c.contains("base") && !c["base"].is_null()) {
    base = Url::parse(c["base"].get<std::string>());
    if (!base) {
      EXPECT_TRUE(c.value("failure", false)) << "base did not parse";
      return;
    }
  }
  auto url = Url::parse(c["input"].get<std::string>(), base ? &*base : nullptr);
  if (c.value("failure", false)) {
    EXPECT_FALSE(url.has_value()) << "parsed as " << (url ? url->href() : "");
    return;
  }
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), c["href"]);
  if (c.contains("origin")) {
    EXPECT_EQ(url->origin(), c["origin"]);
  }
  EXPECT_EQ(url->protocol(), c["protocol"]);
  EXPECT_EQ(url->username(), c["username"]);
  EXPECT_EQ(url->password(), c["password"]);
  EXPECT_EQ(url->host(), c["host"]);
  EXPECT_EQ(url->hostname(), c["hostname"]);
  EXPECT_EQ(url->port(), c["port"]);
  EXPECT_EQ(url->pathname(), c["pathname"]);
  EXPECT_EQ(url->search(), c["search"]);
  EXPECT_EQ(url->hash(), c["hash"]);
  if (c.contains("searchParams")) {
    // The expected value is the query as a form serialiser writes it back; both must
    // read as the same list of pairs.
    EXPECT_EQ(url::parse_form_urlencoded(url->query().value_or("")),
              url::parse_form_urlencoded(c["searchParams"].get<std::string>()));
  }
  // What we write must read back as itself.
  auto again = Url::parse(url->href());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->href(), url->href());
}

void check_host_case(const nlohmann::json& c) {
  auto url = Url::parse("https://" + c["input"].get<std::string>() + "/x");
  if (c["output"].is_null()) {
    EXPECT_FALSE(url.has_value()) << "parsed as " << (url ? url->href() : "");
    return;
  }
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->host(), c["output"]);
  EXPECT_EQ(url->hostname(), c["output"]);
  EXPECT_EQ(url->pathname(), "/x");
}

TEST(UrlWpt, EveryParsingCaseMatches) {
  int checked = 0;
  for (const auto& c : load("urltestdata.json")) {
    if (!c.is_object() || idna_table_skips().count(c["input"]) != 0) continue;
    SCOPED_TRACE(describe(c));
    check_parsing_case(c);
    ++checked;
  }
  EXPECT_GT(checked, 800);
}

TEST(UrlWpt, HostCasesOfNewerUnicodeTables) {
  UVersionInfo version;
  u_getUnicodeVersion(version);
  if (version[0] < 16) {
    std::string list;
    for (const auto& [input, reason] : idna_table_skips()) list += "\n  " + input + ": " + reason;
    GTEST_SKIP() << "ICU's IDNA table predates Unicode 16; not checked:" << list;
  }
  for (const auto& c : load("toascii.json")) {
    if (!c.is_object() || idna_table_skips().count(c["input"]) == 0) continue;
    SCOPED_TRACE(describe(c));
    check_host_case(c);
  }
}

TEST(UrlWpt, EveryHostToAsciiCaseMatches) {
  int checked = 0;
  for (const auto& c : load("toascii.json")) {
    if (!c.is_object() || idna_table_skips().count(c["input"]) != 0) continue;
    SCOPED_TRACE(describe(c));
    check_host_case(c);
    ++checked;
  }
  EXPECT_GT(checked, 70);
}

}  // namespace
}  // namespace velloran
