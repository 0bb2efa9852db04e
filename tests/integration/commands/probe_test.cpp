// The link probe's file branch through the dispatcher, against the test server.
#include <gtest/gtest.h>

#include "commands/link_probe.h"
#include "commands_fixture.h"

namespace velloran::testing {
namespace {

using nlohmann::json;

class Probe : public CommandsFixture {
 protected:
  void TearDown() override {
    // The shared transfer engine outlives this test's runtime and lets go of a finished
    // request's wake-up a moment after the request's task has ended; that wake-up must not
    // outlive the runtime it belongs to.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    CommandsFixture::TearDown();
  }
  std::shared_ptr<ServedFile> file(const std::string& path, std::size_t size, const std::function<void(FileOptions&)>& adjust = {}) {
    auto f = std::make_shared<ServedFile>();
    f->options.body = test_bytes(size);
    if (adjust) adjust(f->options);
    server.route(path, serve_file(f));
    return f;
  }
  json probe(const std::string& url, json extra = json::object()) {
    json args = {{"url", url}};
    args.update(extra);
    return ok("probe_link", args);
  }
};

TEST_F(Probe, SizeResumabilityAndTheRangeAsked) {
  file("/ranged.zip", 5000);
  file("/plain.zip", 5000, [](FileOptions& o) { o.ranges = false; });
  const auto ranged = probe(server.url("/ranged.zip"));
  EXPECT_EQ(ranged.dump(), json::parse(R"({"type":"file","kind":"http","url":")" + server.url("/ranged.zip") +
                                       R"(","fileName":"ranged.zip","size":5000,"resumable":true,"mime":null,"category":"Compressed"})")
                               .dump());
  // Keys in their declared order.
  EXPECT_EQ(call("probe_link", json{{"url", server.url("/ranged.zip")}}).json.rfind("{\"type\":\"file\",\"kind\":\"http\",\"url\":", 0),
            0U);
  const auto plain = probe(server.url("/plain.zip"));
  EXPECT_EQ(plain["size"], 5000);
  EXPECT_EQ(plain["resumable"], false);
  for (const auto& r : server.requests()) EXPECT_EQ(r.header("range").value_or(""), "bytes=0-0");
}

TEST_F(Probe, NamesRedirectsAndReferer) {
  file("/get", 10, [](FileOptions& o) {
    o.content_disposition = "attachment; filename=\"report.pdf\"";
    o.content_type = "application/pdf";
  });
  file("/dir/name/", 10);
  file("/", 10, [](FileOptions& o) {
    o.content_type = "text/html; charset=utf-8";
    o.body = "<!doctype html><p>No video here.</p>";
  });
  server.route("/old", [](const ServerRequest&, Connection& c) {
    c.send_head(302, {{"Location", "/dir/name/"}, {"Content-Length", "0"}});
  });
  const auto named = probe(server.url("/get"), json{{"pageUrl", "not a link"}});
  EXPECT_EQ(named["fileName"], "report.pdf");
  EXPECT_EQ(named["mime"], "application/pdf");
  EXPECT_EQ(named["category"], "Documents");
  EXPECT_EQ(server.requests().back().header("referer").value_or(""), "not a link");
  const auto moved = probe(server.url("/old"));
  EXPECT_EQ(moved["url"], server.url("/dir/name/"));
  EXPECT_EQ(moved["fileName"], "name");
  // A web page without a video stays a file, also when the video engine has read it.
  const auto root_page = probe(server.url("/"), json{{"forceFile", true}});
  EXPECT_EQ(root_page["fileName"], "download");
  EXPECT_EQ(root_page["category"], "Documents");
  EXPECT_EQ(probe(server.url("/"))["type"], "file");
}

TEST_F(Probe, Failures) {
  file("/busy", 10, [](FileOptions& o) { o.status = 503; });
  EXPECT_EQ(error("probe_link", json{{"url", server.url("/busy")}}), "Server answered 503 Service Unavailable");
  EXPECT_EQ(error("probe_link", json{{"url", server.url("/missing")}}), "Server answered 404 Not Found");
  EXPECT_EQ(error("probe_link", json{{"url", "http://127.0.0.1:1/x"}}), "Could not connect to the server");
  EXPECT_EQ(error("probe_link", json{{"url", ""}}), "Link is empty");
  EXPECT_EQ(commands::status_text(599), "599 <unknown status code>");
  EXPECT_EQ(commands::status_text(206), "206 Partial Content");
}

// A .torrent link is read only from an answer that serves it: an error page whose body happens to
// be a torrent (a cached copy, a tracker's bencoded refusal) is the server's refusal.
TEST_F(Probe, TorrentLinkIsTakenOnlyFromAnAnswerThatServesIt) {
  const std::string torrent =
      "d4:infod6:lengthi10e4:name5:a.txt12:piece lengthi16384e6:pieces20:" + std::string(20, 'x') + "ee";
  for (const int status : {200, 403, 404, 500}) {
    const auto path = "/t" + std::to_string(status) + ".torrent";
    server.route(path, [torrent, status](const ServerRequest&, Connection& c) {
      c.send_head(status, {{"Content-Type", "application/x-bittorrent"}, {"Content-Length", std::to_string(torrent.size())}});
      c.send(torrent);
    });
    if (status == 200) {
      const auto info = probe(server.url(path));
      EXPECT_EQ(info["type"], "torrent") << info.dump();
    } else {
      EXPECT_EQ(error("probe_link", json{{"url", server.url(path)}}), "Server answered " + std::to_string(status));
    }
  }
}

}  // namespace
}  // namespace velloran::testing
