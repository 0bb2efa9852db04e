// Compares our parser with the URL class of the JavaScript runtime on generated inputs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "url/url.h"
#include "support/need_tool.h"

namespace velloran {
namespace {

// One parser call. No base means the input has to parse on its own.
struct Input {
  std::string input;
  std::optional<std::string> base;
};

// N is deduced from the array, so a table can grow without other changes. An entry listed several
// times is drawn more often: "://" fills three of the seven places in kAfterScheme.
template <std::size_t N>
std::string_view pick(std::mt19937& rng, const std::string_view (&items)[N]) {
  return items[std::uniform_int_distribution<std::size_t>(0, N - 1)(rng)];
}

// Pieces chosen to reach every branch of the parser: schemes of each kind, credentials,
// IDNA, legacy IPv4 forms, IPv6, dot segments, drive letters, characters each component
// escapes, and the whitespace pasted URLs carry.
constexpr std::string_view kSchemes[] = {"http", "https", "HTTP", "ftp", "ws", "wss", "file",
                                         "foo", "mailto", "data", "javascript", "sc+x"};
constexpr std::string_view kAfterScheme[] = {"://", "://", "://", ":", ":/", ":\\\\", ":///"};
constexpr std::string_view kUserinfo[] = {"", "", "", "user@", "user:pass@", "u%20s:p@ss@",
                                          ":@", "us er@", "\xC3\xBC:\xC3\x9F@", "a:b:c@"};
constexpr std::string_view kHosts[] = {
    "example.com", "EXAMPLE.org", "b\xC3\xBC" "cher.de", "xn--bcher-kva.de", "127.0.0.1",
    "0x7f.1", "0177.0.0.01", "4294967295", "1.2.3.256", "[::1]", "[1:2::3]",
    "[::ffff:1.2.3.4]", "[0:0:0:0:0:0:0:0]", "a.b.c.1", "localhost", "%41.com", "ex%2Fample",
    "exa mple", "", "fa\xC3\x9F.de", "\xE6\x97\xA5\xE6\x9C\xAC.jp", "a..b", "a.b.",
    "\xEF\xBC\xA1.com", "h_st", "[1::2::3]", "1.2.3", "0x", "09.1"};
// The empty port is listed three times in thirteen so that many URLs have none. 65535 and 65536
// lie on both sides of the highest port number.
constexpr std::string_view kPorts[] = {"", "", "", ":80", ":443", ":8080", ":", ":0",
                                       ":65535", ":65536", ":08", ":21", ":x"};
// No "^": paths escape it now, and the runtime's parser predates that (the WPT data checks it).
constexpr std::string_view kSegments[] = {"a",   ".",   "..",  "%2e", "%2E.", "b c", "\xC3\xA9",
                                          "C:",  "c|",  "{}",  "[]",  "%zz",  "",    "a\\b",
                                          "x;y", "`~|", "%2F", "\"<>", "\t",   "\x7F"};
constexpr std::string_view kQueries[] = {"", "", "?", "?a=b&c=d", "?q=a b'c", "?\xC3\xA9",
                                         "?<\">", "?a?b"};
constexpr std::string_view kFragments[] = {"", "", "#", "#frag", "#a b`", "#\xC3\xA9", "#x#y"};
// Bases of different kinds, since a reference resolves differently against a special scheme, a
// file with a drive letter or a server, and a non-special scheme with or without a host.
constexpr std::string_view kBases[] = {"http://example.com/a/b/c?q#f", "file:///C:/dir/file",
                                       "foo://host/x/y", "https://u:p@h:8443/p/",
                                       "file://server/share/x", "sc:/path/x",
                                       "sc://h"};
constexpr std::string_view kReferenceStarts[] = {"", "/", "//", "\\\\", "../", "./", "?", "#",
                                                 "x:", "http:", "file:", "/C:/", "C|/"};

// Joins zero to four segments. The first separator is a slash; each later one is a backslash about
// one time in five, which special schemes treat as a slash and others as data.
std::string make_path(std::mt19937& rng) {
  std::string path;
  int segments = std::uniform_int_distribution<int>(0, 4)(rng);
  for (int i = 0; i < segments; ++i) {
    path += (i == 0 || rng() % 5 != 0) ? "/" : "\\";
    path += pick(rng, kSegments);
  }
  return path;
}

std::vector<Input> generate(int count) {
  // The fixed seed makes a build produce the same inputs on every run, so a failure can be
  // repeated. Adding a draw or changing a table shifts the inputs that follow.
  std::mt19937 rng(20260717);
  std::vector<Input> inputs;
  while (static_cast<int>(inputs.size()) < count) {
    std::string input;
    std::optional<std::string> base;
    // About one input in three is a reference with a base; the rest are built from a scheme
    // onwards.
    if (rng() % 3 == 0) {
      base = std::string(pick(rng, kBases));
      input = std::string(pick(rng, kReferenceStarts));
      // These starts take a host next. After an empty start the host text is read as a relative
      // path, which is a case worth having too.
      if (input == "//" || input == "\\\\" || input == "http:" || input.empty()) {
        input += std::string(pick(rng, kHosts));
      }
      input += make_path(rng);
    } else {
      input = std::string(pick(rng, kSchemes)) + std::string(pick(rng, kAfterScheme)) +
              std::string(pick(rng, kUserinfo)) + std::string(pick(rng, kHosts)) +
              std::string(pick(rng, kPorts)) + make_path(rng);
    }
    input += pick(rng, kQueries);
    input += pick(rng, kFragments);
    // About one input in ten gets white space at both ends, which a URL parser strips before it
    // starts.
    if (rng() % 10 == 0) input = " \t" + input + "\n ";
    inputs.push_back({std::move(input), std::move(base)});
  }
  return inputs;
}

// Looks in fixed places and not in PATH. An empty result tells the test that there is no runtime
// to compare with.
std::string find_node() {
  for (const char* candidate : {"/usr/bin/node", "/usr/local/bin/node", "/usr/bin/nodejs"}) {
    if (std::filesystem::exists(candidate)) return candidate;
  }
  return {};
}

// Where the runtime's parser is known to part from the standard, and we follow the standard.
// Each returns true when `expected` differs from `url` in that way only.
struct KnownDivergence {
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  std::string_view what;
  bool (*applies)(const Url& url, const nlohmann::json& expected);
};

const KnownDivergence kKnownDivergences[] = {
    {"'..' past the root of a non-special URL: the runtime drops the final empty segment "
     "(sc://h/.. gives sc://h), the standard keeps it (sc://h/)",
     [](const Url& url, const nlohmann::json& expected) {
       // All three conditions are needed: a special URL, or any other difference in the path,
       // still counts as a failure.
       return !url.is_special() && url.pathname() == "/" && expected["pathname"] == "";
     }},
};

// Checks one input against the runtime's answer, where null means that the runtime refused it.
// Both sides must agree on refusal before the components are compared.
void compare(const Input& in, const nlohmann::json& expected) {
  std::optional<Url> base;
  if (in.base) base = Url::parse(*in.base);
  // The base is passed as a pointer into the optional above, which outlives the call; null means
  // no base.
  auto url = Url::parse(in.input, base ? &*base : nullptr);
  if (expected.is_null()) {
    EXPECT_FALSE(url.has_value()) << "we made " << url->href();
    return;
  }
  // A failed ASSERT leaves this function but not the loop that calls it, so the remaining inputs
  // are still compared.
  ASSERT_TRUE(url.has_value()) << "expected " << expected["href"];
  for (const auto& divergence : kKnownDivergences) {
    // A known divergence ends the comparison for this input, so its other components go unchecked.
    // Keep the conditions in the table narrow.
    if (divergence.applies(*url, expected)) return;
  }
  EXPECT_EQ(url->href(), expected["href"]);
  EXPECT_EQ(url->origin(), expected["origin"]);
  EXPECT_EQ(url->protocol(), expected["protocol"]);
  EXPECT_EQ(url->username(), expected["username"]);
  EXPECT_EQ(url->password(), expected["password"]);
  EXPECT_EQ(url->host(), expected["host"]);
  EXPECT_EQ(url->hostname(), expected["hostname"]);
  EXPECT_EQ(url->port(), expected["port"]);
  EXPECT_EQ(url->pathname(), expected["pathname"]);
  EXPECT_EQ(url->search(), expected["search"]);
  EXPECT_EQ(url->hash(), expected["hash"]);
}

// Writes the inputs to in.json, lets the script answer them all in one run of node, then reads
// out.json and compares entry by entry. One process for 600 inputs avoids starting node for each.
TEST(UrlDifferential, AgreesWithTheJavaScriptUrlClass) {
  std::string node = find_node();
  VL_NEED_TOOL(!node.empty(), "node is not installed");

  auto inputs = generate(600);
  auto dir = std::filesystem::path(VELLORAN_BINARY_DIR) / "url_differential";
  std::filesystem::create_directories(dir);
  nlohmann::json request = nlohmann::json::array();
  for (const auto& in : inputs) {
    // A missing base is sent as JSON null, which keeps it apart from an empty string.
    request.push_back({{"input", in.input}, {"base", in.base ? nlohmann::json(*in.base) : nlohmann::json()}});
  }
  // The replace handler writes U+FFFD for ill-formed UTF-8, where dump would otherwise throw. The
  // stream is a temporary, so the file is flushed and closed at the end of this statement, before
  // node opens it.
  std::ofstream(dir / "in.json") << request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string script = std::string(VELLORAN_SOURCE_DIR) + "/tests/unit/url/url_oracle.js";
  // The quotes keep a path with spaces together as one argument.
  std::string command = "'" + node + "' '" + script + "' '" + (dir / "in.json").string() + "' '" +
                        (dir / "out.json").string() + "'";
  // Stops here if the script fails, since an out.json from an earlier run could still be in the
  // directory.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  auto answers = nlohmann::json::parse(std::ifstream(dir / "out.json"));
  // Answers are matched to inputs by position, so a different count would pair them wrongly or run
  // past the end.
  ASSERT_EQ(answers.size(), inputs.size());

  int parsed = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto& in = inputs[i];
    SCOPED_TRACE("input: " + nlohmann::json(in.input).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                 (in.base ? "  base: " + *in.base : ""));
    // Counts what the runtime accepts, not our parser, so a fault on our side cannot hide a poor
    // generator. With 600 inputs, at least 301 must parse.
    if (!answers[i].is_null()) ++parsed;
    compare(in, answers[i]);
  }
  // The generator must keep producing mostly valid URLs, or the comparison says little.
  EXPECT_GT(parsed, static_cast<int>(inputs.size()) / 2);
}

}  // namespace
}  // namespace velloran
