/*
 * Fetches the manifest into memory, has it verified and condenses it into an UpdateInfo, which can
 * be written out as JSON. A caller first builds an UpdateClient and passes it to
 * fetch_update_info; install_update makes the same call again before it downloads anything. Errors
 * travel as the string side of a variant.
 */
#include "updater/update_check.h"

#include <cstdlib>

#include <asio/this_coro.hpp>

#include "json/writer.h"
#include "updater/fetch.h"
#include "http/status_text.h"

namespace velloran::updater {
namespace {

// Gathers a manifest in memory, up to the cap.
class TextSink final : public BodySink {
 public:
  ChunkVerdict on_chunk(std::span<const char> chunk) override {
    // text never grows past the cap, so the subtraction cannot wrap. With 1,048,000 bytes held, a
    // chunk of 576 still fits and one of 577 stops the transfer.
    if (chunk.size() > kMaxManifestSize - text.size()) {
      too_large = true;
      return ChunkVerdict::stop();
    }
    text.append(chunk.data(), chunk.size());
    return ChunkVerdict::take();
  }
  std::string text;
  bool too_large = false;
};

}  // namespace

std::string serialize_update_info(const UpdateInfo& info) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("current");
  w.string(info.current);
  w.key("latest");
  w.optional_string(info.latest);
  w.key("available");
  w.boolean(info.available);
  w.key("notes");
  w.optional_string(info.notes);
  w.key("asset");
  // The key is written either way, with null for a missing asset, so readers find the same five
  // members each time.
  if (info.asset) {
    w.begin_object();
    w.key("url");
    w.string(info.asset->url);
    w.key("sha256");
    w.string(info.asset->sha256);
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
  return out;
}

std::variant<UpdateClient, std::string> build_update_client(const UpdateSettings& settings,
                                                            std::chrono::milliseconds total, const UpdateProxy& proxy) {
  try {
    return UpdateClient{build_update_http_client(settings.ca_file, total, proxy), settings, total};
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

std::string manifest_address(const UpdateSettings& settings) {
  // A variable set to empty text still counts as set and is returned as it is.
  if (const char* env = std::getenv("VELLORAN_UPDATE_URL")) return env;
  return "https://" + settings.domain + "/desktop/latest.json";
}

asio::awaitable<std::variant<UpdateInfo, std::string>> fetch_update_info(const UpdateClient& client) {
  UpdateInfo info;
  info.current = std::string(current_version());
  UpdateFetch fetch(client.http, co_await asio::this_coro::executor, client.total);
  // No domain is passed because the address may be overridden; what the manifest says is accepted
  // only through the signature check below.
  auto answer = co_await fetch.get(manifest_address(client.settings), std::nullopt);
  if (auto* error = std::get_if<std::string>(&answer)) co_return std::move(*error);
  auto& response = *std::get<std::unique_ptr<HttpResponse>>(answer);
  const auto status = response.head().status;
  // A server without a published release answers 404; that is no error.
  if (status == 404) co_return info;
  if (status < 200 || status > 299) co_return "Update server answered " + http_status_text(status);
  if (announces_more_than(response, kMaxManifestSize)) co_return std::string(kManifestTooLarge);
  TextSink body;
  const auto read = co_await fetch.read(response, body);
  // This must come before the test of complete: when the sink stops the body, read.error is empty
  // and would be returned as a blank sentence.
  if (body.too_large) co_return std::string(kManifestTooLarge);
  if (!read.complete) co_return read.error;

  auto verified = verify_manifest(body.text, client.settings.domain, client.settings.key_base64);
  if (auto* error = std::get_if<std::string>(&verified)) co_return std::move(*error);
  auto& release = std::get<Release>(verified);
  // The asset is filled in even when the release is not newer, so its presence alone does not mean
  // an update; available does. Without an entry for this platform, latest and notes are still
  // reported.
  if (const auto it = release.platforms.find(std::string(kPlatformKey)); it != release.platforms.end()) {
    info.asset = it->second;
    info.available = compare_versions(release.version, info.current);
  }
  info.latest = release.version;
  info.notes = release.notes;
  co_return info;
}

}  // namespace velloran::updater
