// Torrents through the proxy, on loopback: a second session seeds a torrent to the announce of a
// tiny tracker; ours, given the proxy after it started (as a change of the settings reaches a
// running session), announces and fetches through it, an HTTP proxy with a login (tinyproxy)
// and a SOCKS5 one.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "loopback_services.h"
#include "socks_server.h"
#include "support/need_tool.h"
#include "torrent/engine.h"
#include "torrent_peers.h"

namespace velloran::testing {
namespace {

using namespace std::chrono_literals;

std::uint16_t port_of(const std::string& url) {
  const auto colon = url.find(':', url.find("//") + 2);
  return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
}

TEST(TorrentThroughProxy, TrackerAndPeersGoThroughIt) {
  VL_NEED_TOOL(TinyProxy::available(), "tinyproxy is not installed");
  const auto dir = std::filesystem::path(VELLORAN_BINARY_DIR) / "test-tmp" / ("torrent-proxy-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  TinyTracker tracker;
  const auto tracker_port = port_of(tracker.announce_url());
  PeerSession seed;
  TorrentRecipe recipe{"shared", {{"a.bin", 512 * 1024, 1}, {"b.bin", 96 * 1024, 2}}};
  recipe.v1_only = true;
  recipe.trackers = {tracker.announce_url()};
  const auto made = make_torrent(dir / "seed", recipe);
  seed.add(made, dir / "seed");
  // The cases below hand the engine only the torrent and a folder, no peer address, so the seed
  // has to be complete and told to announce again before they start.
  ASSERT_TRUE(seed.wait_seeding(made.info_hash, 30s));
  seed.reannounce();

  TinyProxy http("velloran", "s3cret");
  ASSERT_TRUE(http.running());
  SocksServer socks("velloran", "s3cret");
  using Kind = torrent::TorrentProxy::Kind;
  struct Case {
    const char* name;
    torrent::TorrentProxy proxy;
  };
  const Case cases[] = {
      {"HTTP proxy with a login", {Kind::http, "127.0.0.1", http.port(), "velloran", "s3cret"}},
      {"SOCKS5 proxy with a login", {Kind::socks5, "127.0.0.1", socks.port(), "velloran", "s3cret"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With the HTTP case's files and state in place, the SOCKS5 case could finish without fetching
    // anything, so the two share no folder.
    const auto run = dir / (c.proxy.kind == Kind::http ? "http" : "socks");
    torrent::SessionOptions options;
    options.default_dir = run / "downloads";
    options.state_dir = run / "state";
    options.local_only = true;
    options.client_name = "test";
    std::string error;
    auto engine = torrent::Engine::create(options, torrent::TorrentTimes{}, error);
    ASSERT_TRUE(engine) << error;
    // Set before the torrent is added, so that no announce for it can leave while the engine has
    // no proxy.
    engine->set_proxy(c.proxy);
    torrent::AddSpec spec;
    spec.bytes = made.bytes;
    spec.save_path = run / "downloads";
    ASSERT_EQ(engine->add(spec).kind, torrent::AddOutcome::Kind::added);
    bool finished = false;
    // The test handles the engine's alerts itself, once a pass, until the torrent is finished or
    // 60 seconds are over.
    for (const auto until = std::chrono::steady_clock::now() + 60s; !finished && std::chrono::steady_clock::now() < until;) {
      engine->handle_alerts();
      const auto stats = engine->stats(made.info_hash, torrent::kWithoutFiles);
      // A torrent that reports finished while its total is still 0 does not count.
      finished = stats && stats->finished && stats->total > 0;
      if (!finished) std::this_thread::sleep_for(50ms);
    }
    // Not fatal, so that after a timeout the proxy's log or requests are still checked and the
    // engine is still closed.
    EXPECT_TRUE(finished) << "the torrent did not arrive through the proxy";
    if (finished) {
      EXPECT_EQ(sha256_file(run / "downloads" / "shared" / "a.bin"), made.sha256.at("a.bin"));
    }
    // The announce and the peer connection went through the proxy.
    if (c.proxy.kind == Kind::http) {
      // The plain HTTP announce shows up as a GET with the full address, the peer connection as a
      // CONNECT tunnel to the seed's port.
      const auto log = http.log();
      EXPECT_NE(log.find("GET http://127.0.0.1:" + std::to_string(tracker_port) + "/announce"), std::string::npos) << log;
      EXPECT_NE(log.find("CONNECT 127.0.0.1:" + std::to_string(seed.port())), std::string::npos) << log;
    } else {
      bool to_tracker = false, to_seed = false;
      for (const auto& r : socks.requests()) {
        // Matching by port is enough to tell the tracker from the seed, as both are on loopback.
        to_tracker = to_tracker || r.port == tracker_port;
        to_seed = to_seed || r.port == seed.port();
      }
      EXPECT_TRUE(to_tracker);
      EXPECT_TRUE(to_seed);
    }
    engine->close();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velloran::testing
