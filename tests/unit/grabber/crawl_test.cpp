// The crawl's rules over a fake site held in memory: which links are files, which are followed,
// the depth, page and file limits, and the start checks.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "grabber/grabber.h"
#include "log/log.h"

namespace velloran {
namespace {

struct FakePage {
  std::string content_type = "text/html";
  std::string body;
  std::string final_url;  // empty: the address asked for
  bool private_address = false;  // where its name resolves to
};

struct FakeSite {
  std::map<std::string, FakePage> pages;
  std::vector<std::string> fetched;
  std::vector<AddressRule> rules;

  PageFetcher fetcher() {
    return [this](const std::string& url, AddressRule rule) {
      fetched.push_back(url);
      rules.push_back(rule);
      PageAnswer a;
      auto it = pages.find(url);
      if (it == pages.end()) return a;
      a.private_start = it->second.private_address;
      // The page client refuses the connection, as it does for a private address under the rule.
      if (rule == AddressRule::PublicOnly && it->second.private_address) return PageAnswer{};
      a.ok = true;
      a.content_type = it->second.content_type;
      a.final_url = it->second.final_url.empty() ? url : it->second.final_url;
      a.body = it->second.body;
      return a;
    };
  }
};

std::vector<std::string> urls(const GrabOutcome& o) {
  std::vector<std::string> out;
  for (const auto& f : o.files) out.push_back(f.url);
  return out;
}

GrabRequest start(std::string url, std::uint32_t depth = 3, bool same_site = false, std::string types = "") {
  return GrabRequest{std::move(url), depth, same_site, std::move(types)};
}

TEST(GrabStart, RefusedStartAddresses) {
  FakeSite site;
  const struct {
    const char* url;
    const char* error;
  } cases[] = {
      {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567", "Only http(s) pages can be grabbed"},
      {"ftp://example.com/", "Only http, https and magnet links are supported"},
  };
  for (const auto& c : cases) {
    const auto o = grab_site(start(c.url), site.fetcher());
    EXPECT_FALSE(o.ok) << c.url;
    EXPECT_EQ(o.error, c.error) << c.url;
  }
  EXPECT_TRUE(site.fetched.empty());
}

TEST(GrabStart, UnreachableOrNonHtmlStartGivesEmptyList) {
  FakeSite site;
  site.pages["http://h.test/doc.pdf"] = {"application/pdf", "<a href='x.zip'>", ""};
  site.pages["http://h.test/none"] = {"", "<a href='x.zip'>", ""};
  for (const char* url : {"http://h.test/gone", "http://h.test/doc.pdf", "http://h.test/none"}) {
    const auto o = grab_site(start(url), site.fetcher());
    EXPECT_TRUE(o.ok);
    EXPECT_TRUE(o.files.empty()) << url;
  }
}

TEST(GrabTypes, SplitTrimAndLowerCase) {
  EXPECT_EQ(parse_grab_types("ZIP, .pdf;mp4"), (std::vector<std::string>{"zip", "pdf", "mp4"}));
  EXPECT_EQ(parse_grab_types("  "), std::vector<std::string>{});
  EXPECT_EQ(parse_grab_types("..Tar\tgz"), std::vector<std::string>{"tar\tgz"});  // tabs do not separate
}

TEST(GrabLinks, AttributeValuesAndSkippedForms) {
  FakeSite site;
  site.pages["http://h.test/"].body =
      "<a href='#top'></a><a href=\"javascript:void(0)\"></a><a href='mailto:a@b'></a>"
      "<img src='data:image/png;base64,AA'><a href='JavaScript:x.zip'></a><a href='tel:1.zip'></a>"
      "<a href='ftp://h.test/f.zip'></a>"
      "<a HREF = ' file.zip?a=1&amp;b=2 '></a>"
      "<div data-content=\"/d/readme.pdf\"></div><img data-src='pics/a.JPG'>"
      "<a href=\"mixed.mp3'></a><a href='same.zip#one'></a><a href='same.zip#two'></a>"
      "<a href='/app.exe'></a><a href='unknown.xyz'></a><a href='page.php'></a>";
  const auto o = grab_site(start("http://h.test/", 0), site.fetcher());
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(urls(o), (std::vector<std::string>{
                         "http://h.test/file.zip?a=1&b=2", "http://h.test/d/readme.pdf", "http://h.test/pics/a.JPG",
                         "http://h.test/mixed.mp3", "http://h.test/same.zip#one", "http://h.test/same.zip#two",
                         "http://h.test/app.exe"}));
  EXPECT_EQ(o.files[0].name, "file.zip");
  EXPECT_EQ(o.files[0].ext, "zip");
  EXPECT_EQ(o.files[0].category, Category::Compressed);
  EXPECT_EQ(o.files[2].ext, "jpg");
  EXPECT_EQ(o.files[6].category, Category::Programs);
  EXPECT_EQ(o.files[0].foundOn, "http://h.test/");
  EXPECT_EQ(site.fetched.size(), 1U);  // depth 0: the start page only
}

TEST(GrabLinks, TypesListFilesWhateverTheirCategory) {
  FakeSite site;
  site.pages["http://h.test/"].body = "<a href='a.zip'><a href='b.pdf'><a href='c.xyz'><a href='d.html'><a href='e.mp4'>";
  const auto o = grab_site(start("http://h.test/", 0, false, "XYZ, .html"), site.fetcher());
  EXPECT_EQ(urls(o), (std::vector<std::string>{"http://h.test/c.xyz", "http://h.test/d.html"}));
}

TEST(GrabCrawl, BreadthFirstDepthCyclesAndFirstFinder) {
  FakeSite site;
  site.pages["http://h.test/"].body = "<a href='/a/'><a href='/b.html'><a href='root.zip'>";
  site.pages["http://h.test/a/"].body = "<a href='/b.html'><a href='/a/'><a href='shared.zip'><a href='/deep1/'>";
  site.pages["http://h.test/b.html"].body = "<a href='/a/shared.zip'><a href='/'><a href='b.zip'>";
  site.pages["http://h.test/deep1/"].body = "<a href='/deep2/'><a href='d1.zip'>";
  site.pages["http://h.test/deep2/"].body = "<a href='/deep3/'><a href='d2.zip'>";
  site.pages["http://h.test/deep3/"].body = "<a href='d3.zip'>";
  for (std::uint32_t depth : {2U, 7U}) {
    site.fetched.clear();
    const auto o = grab_site(start("http://h.test/", depth), site.fetcher());
    std::vector<std::string> want{"http://h.test/root.zip", "http://h.test/a/shared.zip", "http://h.test/b.zip",
                                  "http://h.test/deep1/d1.zip"};
    if (depth > 2) want.push_back("http://h.test/deep2/d2.zip");  // depth 7 behaves like 3
    EXPECT_EQ(urls(o), want) << depth;
    EXPECT_EQ(o.files[1].foundOn, "http://h.test/a/");
    // Every page once, in breadth-first order, despite the cycles.
    std::vector<std::string> pages{"http://h.test/", "http://h.test/a/", "http://h.test/b.html", "http://h.test/deep1/"};
    if (depth > 2) pages.push_back("http://h.test/deep2/");
    EXPECT_EQ(site.fetched, pages) << depth;
  }
}

TEST(GrabCrawl, SameSiteFollowsOnlyTheStartHostButListsForeignFiles) {
  FakeSite site;
  site.pages["http://h.test/"].body =
      "<a href='http://other.test/p/'><a href='http://sub.h.test/p/'><a href='http://h.test:8080/p/'>"
      "<a href='http://other.test/f.zip'>";
  site.pages["http://h.test:8080/p/"].body = "<a href='port.zip'>";
  site.pages["http://other.test/p/"].body = "<a href='other.zip'>";
  const auto o = grab_site(start("http://h.test/", 1, true), site.fetcher());
  EXPECT_EQ(urls(o), (std::vector<std::string>{"http://other.test/f.zip", "http://h.test:8080/p/port.zip"}));
  EXPECT_EQ(site.fetched, (std::vector<std::string>{"http://h.test/", "http://h.test:8080/p/"}));
}

TEST(GrabCrawl, PublicPageCannotLeadIntoPrivateAddresses) {
  FakeSite site;
  site.pages["http://public.test/"].body =
      "<a href='http://127.0.0.1/admin/'><a href='http://192.168.1.1/'><a href='http://localhost/x/'>"
      "<a href='http://127.0.0.1/listed.zip'>";
  const auto o = grab_site(start("http://public.test/", 3), site.fetcher());
  EXPECT_EQ(urls(o), std::vector<std::string>{"http://127.0.0.1/listed.zip"});
  EXPECT_EQ(site.fetched, std::vector<std::string>{"http://public.test/"});

  // A start page on this machine is the user's own choice: its links are followed.
  site.fetched.clear();
  site.pages["http://127.0.0.1/"].body = "<a href='http://127.0.0.2/p/'>";
  (void)grab_site(start("http://127.0.0.1/", 1), site.fetcher());
  EXPECT_EQ(site.fetched, (std::vector<std::string>{"http://127.0.0.1/", "http://127.0.0.2/p/"}));
}

// A crawl that starts on the public web reaches public addresses only: names that resolve to
// private addresses are refused by the page client under the rule the crawl hands it, and
// one-word and .local names are not even asked for.
TEST(GrabCrawl, PublicCrawlIsHeldToPublicAddresses) {
  FakeSite site;
  site.pages["http://pub.test/"] = {"text/html",
                                    "<a href='http://rebind.test/'></a><a href='http://intranet/'></a>"
                                    "<a href='http://printer.local/'></a><a href='http://other.test/'></a>"
                                    "<a href='http://intranet/setup.zip'></a>",
                                    "", false};
  site.pages["http://rebind.test/"] = {"text/html", "<a href='secret.zip'></a>", "", true};
  site.pages["http://other.test/"] = {"text/html", "<a href='fine.zip'></a>", "", false};
  auto o = grab_site(start("http://pub.test/"), site.fetcher());
  EXPECT_EQ(site.fetched,
            (std::vector<std::string>{"http://pub.test/", "http://rebind.test/", "http://other.test/"}));
  EXPECT_EQ(site.rules, (std::vector<AddressRule>{AddressRule::FirstDecides, AddressRule::PublicOnly,
                                                   AddressRule::PublicOnly}));
  // A link to a file on a local name is listed (nothing is fetched from it here), the page
  // behind a private address is not read.
  EXPECT_EQ(urls(o), (std::vector<std::string>{"http://intranet/setup.zip", "http://other.test/fine.zip"}));

  // A start name that the user's own network resolves to a private address: the crawl is the
  // user's own and may stay there.
  FakeSite nas;
  nas.pages["http://nas.example.test/"] = {"text/html", "<a href='http://192.168.1.5/'></a>", "", true};
  nas.pages["http://192.168.1.5/"] = {"text/html", "<a href='a.zip'></a>", "", true};
  o = grab_site(start("http://nas.example.test/"), nas.fetcher());
  EXPECT_EQ(nas.rules, (std::vector<AddressRule>{AddressRule::FirstDecides, AddressRule::Any}));
  EXPECT_EQ(urls(o), std::vector<std::string>{"http://192.168.1.5/a.zip"});

  // Starting at a local name or address asks for no rule at all.
  for (const char* local : {"http://intranet/", "http://printer.local/", "http://10.0.0.1/"}) {
    FakeSite lan;
    lan.pages[local] = {"text/html", "", "", true};
    (void)grab_site(start(local), lan.fetcher());
    EXPECT_EQ(lan.rules, std::vector<AddressRule>{AddressRule::Any}) << local;
  }
}

TEST(GrabCrawl, RedirectedPageIsTheBaseAndTheFinder) {
  FakeSite site;
  site.pages["http://h.test/old/"] = {"text/html; charset=utf-8", "<a href='f.zip'>", "http://h.test/new/"};
  const auto o = grab_site(start("http://h.test/old/"), site.fetcher());
  ASSERT_EQ(o.files.size(), 1U);
  EXPECT_EQ(o.files[0].url, "http://h.test/new/f.zip");
  EXPECT_EQ(o.files[0].foundOn, "http://h.test/new/");
}

// A page that makes the link search give up keeps the links found before that point, and the
// log says which page it was.
TEST(GrabLinks, SearchThatGivesUpIsLoggedWithThePage) {
  FakeSite site;
  std::string body = "<a href='a.zip'></a><a href='b.zip'></a>";
  // An attribute whose value never starts: the search runs out of its backtracking memory in
  // the white space after "=".
  body += "<a href=" + std::string(2'000'000, ' ');
  body += "<a href='c.zip'></a>";
  site.pages["http://h.test/hostile"] = {"text/html", body, ""};
  site.pages["http://h.test/fine"] = {"text/html", "<a href='d.zip'></a>", ""};
  log::ScopedCapture capture;
  auto o = grab_site(start("http://h.test/hostile"), site.fetcher());
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(urls(o), (std::vector<std::string>{"http://h.test/a.zip", "http://h.test/b.zip"}));
  std::vector<std::string> warnings;
  for (const auto& line : capture.lines()) {
    if (line.target == "velloran_lib::grabber") warnings.push_back(line.text);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "link scan of http://h.test/hostile gave up after 2 links: the page is too costly to search");

  capture.clear();
  o = grab_site(start("http://h.test/fine"), site.fetcher());
  EXPECT_EQ(o.files.size(), 1u);
  for (const auto& line : capture.lines()) EXPECT_NE(line.target, "velloran_lib::grabber") << line.text;
}

TEST(GrabLimits, PageBudgetFileThresholdAndTextCut) {
  FakeSite site;
  std::string hub;
  for (int i = 0; i < 10; ++i) {
    const std::string p = "http://h.test/p" + std::to_string(i) + "/";
    hub += "<a href='" + p + "'>";
    site.pages[p].body = "<a href='f" + std::to_string(i) + "a.zip'><a href='f" + std::to_string(i) + "b.zip'>";
  }
  site.pages["http://h.test/"].body = hub;
  GrabLimits limits;
  limits.max_pages = 4;  // the start page and three more
  auto o = grab_site(start("http://h.test/", 1), site.fetcher(), limits);
  EXPECT_EQ(o.files.size(), 6U);
  EXPECT_EQ(site.fetched.size(), 4U);

  // The threshold is checked before a page: the page that crosses it keeps all its files.
  site.fetched.clear();
  limits = GrabLimits{};
  limits.max_files = 3;
  o = grab_site(start("http://h.test/", 1), site.fetcher(), limits);
  EXPECT_EQ(o.files.size(), 4U);
  EXPECT_EQ(site.fetched.size(), 3U);

  // Only the first characters of a page are scanned; the cut counts characters, not bytes.
  limits = GrabLimits{};
  limits.max_chars = 40;
  site.pages["http://h.test/cut/"].body = "\xC3\xA9\xC3\xA9<a href='in.zip'>----------<a href='out.zip'>";
  o = grab_site(start("http://h.test/cut/"), site.fetcher(), limits);
  EXPECT_EQ(urls(o), std::vector<std::string>{"http://h.test/cut/in.zip"});
}

TEST(GrabValue, KeysInOrder) {
  EXPECT_EQ(serialize_grabbed_files({GrabbedFile{"http://h/a.zip", "a.zip", "zip", Category::Compressed, "http://h/"}}),
            R"([{"url":"http://h/a.zip","name":"a.zip","ext":"zip","category":"Compressed","foundOn":"http://h/"}])");
}

}  // namespace
}  // namespace velloran
