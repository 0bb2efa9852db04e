// The grabber and its page client against a site generated on loopback: a chain deeper than the
// limit, more pages than the budget, cycles, a redirect, pages in windows-1251 and UTF-16, a page
// past the body cap, files that are not pages.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "grabber/grabber.h"
#include "grabber/page_fetcher.h"
#include "http/proxy.h"
#include "loopback_services.h"
#include "socks_server.h"
#include "test_http_server.h"
#include "support/need_tool.h"

namespace velloran::testing {
namespace {

void page(TestHttpServer& server, const std::string& path, const std::string& body,
          const std::string& type = "text/html; charset=utf-8") {
  server.route(path, [body, type](const ServerRequest&, Connection& c) {
    c.send_head(200, {{"Content-Type", type}, {"Content-Length", std::to_string(body.size())}});
    c.send(body);
  });
}

std::vector<std::string> names(const GrabOutcome& o) {
  std::vector<std::string> out;
  for (const auto& f : o.files) out.push_back(f.name);
  return out;
}

bool has(const std::vector<std::string>& v, const std::string& x) { return std::find(v.begin(), v.end(), x) != v.end(); }

class GrabberSite : public ::testing::Test {
 protected:
  TestHttpServer server;
  PageClientOptions options() {
    PageClientOptions o;
    o.user_agent = "Velloran-Test/1";
    o.total_time = std::chrono::seconds(5);
    return o;
  }

  // Makes `inside` a server whose port `opts` calls private, with pages "/" and "/admin/", and
  // "/to-inside" on the public server a redirect to its "/admin/". The inside start page's address.
  std::string serve_inside(TestHttpServer& inside, PageClientOptions& opts) {
    page(inside, "/", "<a href='inside.zip'>");
    page(inside, "/admin/", "<a href='admin.zip'>");
    const std::string inside_url = inside.url("/");
    server.route("/to-inside", [inside_url](const ServerRequest&, Connection& c) {
      c.send_head(302, {{"Location", inside_url + "admin/"}, {"Content-Length", "0"}});
    });
    const std::uint16_t inside_port = inside.port();
    opts.private_address = [inside_port](const sockaddr* a) {
      return a->sa_family == AF_INET && ntohs(reinterpret_cast<const sockaddr_in*>(a)->sin_port) == inside_port;
    };
    return inside_url;
  }
};

TEST_F(GrabberSite, ChainCyclesRedirectsAndEncodings) {
  // A chain /c0/ -> /c1/ -> ... -> /c5/, each page with one file.
  for (int i = 0; i < 6; ++i) {
    page(server, "/c" + std::to_string(i) + "/",
         "<a href='/c" + std::to_string(i + 1) + "/'>next</a><a href='chain" + std::to_string(i) + ".zip'>f</a>");
  }
  // Two pages linking to each other.
  page(server, "/loop/a.html", "<a href='b.html'><a href='a.html'><a href='loop.pdf'>");
  page(server, "/loop/b.html", "<a href='a.html'><a href='/'>");
  // A redirect to a page: links resolve against where it ended.
  server.route("/moved/", [](const ServerRequest&, Connection& c) {
    c.send_head(302, {{"Location", "/target/"}, {"Content-Length", "0"}});
  });
  page(server, "/target/", "<a href='moved.mp3'>");
  // windows-1251: "файл" is F4 E0 E9 EB.
  page(server, "/cp/", "<a href=\"\xF4\xE0\xE9\xEB.zip\">", "text/html; charset=windows-1251");
  // UTF-16 with a byte order mark, served without a charset.
  std::string u16 = "\xFF\xFE";
  for (char ch : std::string("<a href='wide.pdf'>")) {
    u16.push_back(ch);
    u16.push_back('\0');
  }
  page(server, "/u16/", u16, "text/html");
  // Not a page: never scanned.
  page(server, "/doc.pdf", "<a href='hidden.zip'>", "application/pdf");
  page(server, "/", "<a href='/c0/'><a href='/loop/a.html'><a href='/moved/'><a href='/cp/'><a href='/u16/'>"
                    "<a href='/doc.pdf'><a href='/nowhere/'>");

  const auto o = grab_site(GrabRequest{server.url("/"), 3, true, ""}, curl_page_fetcher(options()));
  ASSERT_TRUE(o.ok) << o.error;
  const auto found = names(o);
  // Depth 3 from the start reaches /c2/; chain3 and beyond are too deep.
  EXPECT_TRUE(has(found, "chain0.zip") && has(found, "chain1.zip") && has(found, "chain2.zip"));
  EXPECT_FALSE(has(found, "chain3.zip"));
  EXPECT_TRUE(has(found, "loop.pdf"));
  EXPECT_TRUE(has(found, "moved.mp3"));
  EXPECT_TRUE(has(found, "\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.zip"));  // "файл.zip" in UTF-8
  EXPECT_TRUE(has(found, "wide.pdf"));
  EXPECT_FALSE(has(found, "hidden.zip"));
  const auto moved = std::find_if(o.files.begin(), o.files.end(), [](const auto& f) { return f.name == "moved.mp3"; });
  EXPECT_EQ(moved->foundOn, server.url("/target/"));
  EXPECT_EQ(moved->url, server.url("/target/moved.mp3"));
  // Each page was asked for once, cycles and all.
  std::vector<std::string> targets;
  for (const auto& r : server.requests()) targets.push_back(r.target);
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/loop/a.html"), 1);
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/"), 1);
  for (const auto& r : server.requests()) EXPECT_EQ(r.header("user-agent").value_or(""), "Velloran-Test/1");
}

TEST_F(GrabberSite, PageBudgetAndBodyCap) {
  std::string hub;
  for (int i = 0; i < 200; ++i) {
    const std::string p = "/p" + std::to_string(i) + "/";
    hub += "<a href='" + p + "'>";
    page(server, p, "<a href='f" + std::to_string(i) + ".zip'>");
  }
  page(server, "/", hub);
  auto o = grab_site(GrabRequest{server.url("/"), 1, false, ""}, curl_page_fetcher(options()));
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(o.files.size(), 149U);  // the start page and 149 more
  EXPECT_EQ(o.files.back().name, "f148.zip");
  EXPECT_EQ(server.requests().size(), 150U);

  // A page past the body cap: what came before the cap is scanned, the rest never read.
  std::string big = "<a href='early.zip'>" + std::string(200 * 1024, ' ') + "<a href='late.zip'>";
  page(server, "/big/", big);
  auto small = options();
  small.max_body = 64 * 1024;
  o = grab_site(GrabRequest{server.url("/big/"), 0, false, ""}, curl_page_fetcher(small));
  EXPECT_EQ(names(o), std::vector<std::string>{"early.zip"});
}

TEST_F(GrabberSite, RedirectLimitAndBadUserAgent) {
  for (int i = 0; i < 12; ++i) {
    const std::string next = i == 11 ? "/end/" : "/r" + std::to_string(i + 1);
    server.route("/r" + std::to_string(i), [next](const ServerRequest&, Connection& c) {
      c.send_head(302, {{"Location", next}, {"Content-Length", "0"}});
    });
  }
  page(server, "/end/", "<a href='end.zip'>");
  EXPECT_TRUE(grab_site(GrabRequest{server.url("/r0"), 0, false, ""}, curl_page_fetcher(options())).files.empty());
  EXPECT_EQ(grab_site(GrabRequest{server.url("/r2"), 0, false, ""}, curl_page_fetcher(options())).files.size(), 1U);

  auto bad = options();
  bad.user_agent = "A\r\nX-Injected: 1";
  const auto o = grab_site(GrabRequest{server.url("/end/"), 0, false, ""}, curl_page_fetcher(bad));
  EXPECT_TRUE(o.ok);
  EXPECT_TRUE(o.files.empty());
}

// The page client checks the address each connection goes to. Both servers are on loopback;
// the test's own rule calls the second one's port private.
TEST_F(GrabberSite, PublicCrawlNeverConnectsToAPrivateAddress) {
  TestHttpServer inside;
  auto opts = options();
  const std::string inside_url = serve_inside(inside, opts);
  const auto fetch = curl_page_fetcher(opts);

  // The rule as the crawl hands it, one request at a time: a redirect hop into the private
  // address is refused like a direct request.
  EXPECT_FALSE(fetch(server.url("/to-inside"), AddressRule::PublicOnly).ok);
  EXPECT_FALSE(fetch(inside_url, AddressRule::PublicOnly).ok);
  EXPECT_FALSE(fetch(server.url("/to-inside"), AddressRule::FirstDecides).ok);
  const auto direct = fetch(inside_url, AddressRule::FirstDecides);
  EXPECT_TRUE(direct.ok);
  EXPECT_TRUE(direct.private_start);
  const auto followed = fetch(server.url("/to-inside"), AddressRule::Any);
  EXPECT_TRUE(followed.ok);
  EXPECT_FALSE(followed.private_start);
}

// Through a proxy the connections go to the proxy, so the fetcher follows redirects itself and
// checks each hop's host and what it resolves to. The test's rule calls the second server's
// port private.
TEST_F(GrabberSite, ThroughAProxyAPublicPageCannotRedirectInside) {
  VL_NEED_TOOL(TinyProxy::available(), "tinyproxy is not installed");
  TinyProxy proxy("", "");
  ASSERT_TRUE(proxy.running());
  TestHttpServer inside;
  auto opts = options();
  const std::string inside_url = serve_inside(inside, opts);
  server.route("/moved", [](const ServerRequest&, Connection& c) {
    c.send_head(301, {{"Location", "/public/"}, {"Content-Length", "0"}});
  });
  page(server, "/public/", "<a href='public.zip'><a href='/to-inside'>");
  opts.proxy = "http://127.0.0.1:" + std::to_string(proxy.port());
  const auto fetch = curl_page_fetcher(opts);

  EXPECT_FALSE(fetch(server.url("/to-inside"), AddressRule::PublicOnly).ok);
  EXPECT_FALSE(fetch(server.url("/to-inside"), AddressRule::FirstDecides).ok);
  EXPECT_FALSE(fetch(inside_url, AddressRule::PublicOnly).ok);
  const auto direct = fetch(inside_url, AddressRule::FirstDecides);
  EXPECT_TRUE(direct.ok);
  EXPECT_TRUE(direct.private_start);
  // A redirect on the public side is followed, and the page's address is where it ended.
  const auto moved = fetch(server.url("/moved"), AddressRule::PublicOnly);
  EXPECT_TRUE(moved.ok);
  EXPECT_EQ(moved.final_url, server.url("/public/"));
  const auto followed = fetch(server.url("/to-inside"), AddressRule::Any);
  EXPECT_TRUE(followed.ok);
  EXPECT_EQ(followed.final_url, inside.url("/admin/"));

}

// The grabber takes the proxy and its bypass list in the form downloads take them: an address
// bypassed as "[::1]" or a name as "*.localhost" is fetched directly, never through the proxy.
TEST_F(GrabberSite, BypassEntriesHoldAsForDownloads) {
  SocksServer socks;
  page(server, "/", "<a href='a.zip'>");
  const auto port = std::to_string(server.port());
  const auto proxy = "socks5://127.0.0.1:" + std::to_string(socks.port());
  const struct {
    const char* bypass;
    std::string url;
  } cases[] = {
      {"*.localhost", "http://files.localhost:" + port + "/"},
      {"[::1]", "http://[::1]:" + port + "/"},  // the server listens on 127.0.0.1 only
  };
  for (const auto& c : cases) {
    auto opts = options();
    auto route = curl_proxy(proxy, c.bypass);
    opts.proxy = route.proxy;
    opts.no_proxy = route.no_proxy;
    const auto before = socks.requests().size();
    (void)curl_page_fetcher(opts)(c.url, AddressRule::Any);
    EXPECT_EQ(socks.requests().size(), before) << c.bypass << ": the proxy was asked for " << c.url;
  }
  // The same page through the proxy, to show the proxy would have been used.
  auto opts = options();
  opts.proxy = proxy;
  EXPECT_TRUE(curl_page_fetcher(opts)("http://files.localhost:" + port + "/", AddressRule::Any).ok);
  EXPECT_EQ(socks.requests().size(), 1U);
}

}  // namespace
}  // namespace velloran::testing
