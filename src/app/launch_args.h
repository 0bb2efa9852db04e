// Magnet links and .torrent files on a command line, as the page's "external:open" items.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velloran {

// One item per magnet link ({"url": ...}) or existing regular .torrent file ({"torrentFile":
// ...}), in argument order; the first argument (the program's path) is never looked at.
// `working_folder` is the folder the launch was made from when that differs from ours (a second
// launch): a relative .torrent path is then checked and passed on as joined to it, since the
// page would otherwise look for it in the wrong place. Otherwise arguments pass exactly as given.
[[nodiscard]] std::vector<nlohmann::json> classify_launch_args(
    const std::vector<std::string>& args, const std::optional<std::filesystem::path>& working_folder = std::nullopt);

// An item as the log shows it: a magnet link in its masked form (its query may carry a tracker's
// passkey), as the log shows every address.
[[nodiscard]] std::string loggable_launch_item(const nlohmann::json& item);

}  // namespace velloran
