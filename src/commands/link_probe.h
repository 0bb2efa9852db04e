// The link probe: what a link leads to before it is added. The file branch asks the server for
// its first byte and reads the answer's headers; the body is never read.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "commands/call.h"
#include "media/media.h"

namespace velloran {
class HttpClient;
}

namespace velloran::commands {

inline constexpr std::string_view kTorrentProbeMissing =
    "Torrent links cannot be previewed yet: this build has no BitTorrent engine";
inline constexpr std::string_view kMediaEngineMissing = media::kEngineMissingSentence;

// What the probe needs to ask the video engine about a page.
struct MediaProbeSetup {
  std::filesystem::path bin_dir;
  std::filesystem::path temp_dir;
  media::EngineNetwork network;
  media::MediaTimes times;
};

// "404 Not Found", or the code and "<unknown status code>".
[[nodiscard]] std::string status_text(unsigned status);

// The whole probe for `url` (the link probe command without its argument reading).
[[nodiscard]] asio::awaitable<Outcome> probe_link_text(std::shared_ptr<HttpClient> client, std::string user_agent,
                                                       std::string url, std::optional<std::string> page_url,
                                                       bool force_file,
                                                       std::optional<MediaProbeSetup> media = std::nullopt);

}  // namespace velloran::commands
