/*
 * Runs the video engine's update with the network settings read at the call, and returns its text
 * as a quoted JSON string or as the failure message.
 */
#include "commands/bodies.h"
#include "manager/manager.h"
#include "media/media.h"
#include "settings/settings.h"

namespace velloran::commands {

asio::awaitable<Outcome> update_video_engine(std::shared_ptr<Context> c) {
  const auto network = media::EngineNetwork::from_settings(*c->m->store->settings.read());
  const auto result = co_await media::update_engine(c->m->binDir, network);
  if (!result.ok) co_return Outcome::failure(result.text);
  co_return Outcome::value(nlohmann::json(result.text).dump());
}

}  // namespace velloran::commands
