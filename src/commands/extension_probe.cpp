/*
 * Answers a page probe with one JSON object: "ok" true with the media details under "info", or
 * "ok" false with a sentence under "error". The request's fields move into an engine probe beside
 * values from the manager and a copy of its settings, while its cookies reach the engine through a
 * file.
 */
#include "commands/extension_probe.h"

#include <filesystem>

#include "media/media.h"
#include "settings/settings_store.h"

namespace velloran::commands {
namespace {

asio::awaitable<nlohmann::json> probe_for_extension(std::shared_ptr<Manager> manager, bridge::ProbeRequest request) {
  const Settings settings = *manager->store->settings.read();
  const auto engine = media::find_tool_binary(media::kEngineName, manager->binDir);
  if (!engine) co_return nlohmann::json{{"error", std::string(media::kEngineMissingSentence)}, {"ok", false}};
  media::ProbeRequest probe;
  probe.engine = *engine;
  probe.network = media::EngineNetwork::from_settings(settings);
  probe.url = std::move(request.url);
  probe.headers = std::move(request.headers);
  probe.temp_dir = manager->tempDir;
  probe.client = manager->http_client();
  probe.user_agent = settings.userAgent;
  probe.cookies = media::write_engine_cookies(manager->tempDir, request.cookies);
  // Copied out first, because the next line moves probe away and the removal still needs the path.
  const auto cookies = probe.cookies;
  auto outcome = co_await media::probe_media(std::move(probe));
  if (cookies) {
    // With an error_code a failed removal does not throw, so the probe's answer still goes out.
    std::error_code ec;
    std::filesystem::remove(*cookies, ec);
  }
  if (const auto* error = std::get_if<std::string>(&outcome)) co_return nlohmann::json{{"error", *error}, {"ok", false}};
  // media_probe_json gives text; parsing it nests an object under "info" instead of a quoted
  // string.
  co_return nlohmann::json{{"info", nlohmann::json::parse(media::media_probe_json(std::get<media::MediaInfo>(outcome)))},
                           {"ok", true}};
}

}  // namespace

bridge::MediaProbe extension_probe() {
  return [](std::shared_ptr<Manager> m, bridge::ProbeRequest request) {
    return probe_for_extension(std::move(m), std::move(request));
  };
}

}  // namespace velloran::commands
