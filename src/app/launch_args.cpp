/*
 * Turns a command line into the items the page opens, and masks such an item for the log. Magnet
 * links are taken by their prefix alone, while a torrent file must have the suffix, in upper or
 * lower case, and exist as a regular file.
 */
#include "app/launch_args.h"

#include <sys/stat.h>

#include <algorithm>

#include "log/address.h"
#include "strings/ascii_case.h"

namespace velloran {
namespace {

bool ends_with_torrent(const std::string& arg) {
  constexpr std::string_view suffix = ".torrent";
  // A shorter argument would make the unsigned subtraction below wrap round to a huge offset.
  if (arg.size() < suffix.size()) return false;
  return ascii_iequals(std::string_view(arg).substr(arg.size() - suffix.size()), suffix);
}

// stat() follows links, so a link to a file counts as the file and a dangling one is skipped.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::vector<nlohmann::json> classify_launch_args(const std::vector<std::string>& args,
                                                 const std::optional<std::filesystem::path>& working_folder) {
  std::vector<nlohmann::json> items;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.starts_with("magnet:")) {
      items.push_back({{"url", arg}});
      continue;
    }
    if (arg.empty() || !ends_with_torrent(arg)) continue;
    std::string path = arg;
    // "a.torrent" launched from "/data/in" becomes "/data/in/a.torrent"; an absolute path, or a
    // launch without a folder, stays as given.
    if (working_folder && !working_folder->empty() && !std::filesystem::path(arg).is_absolute())
      path = (*working_folder / arg).string();
    if (is_regular_file(path)) items.push_back({{"torrentFile", path}});
  }
  return items;
}

std::string loggable_launch_item(const nlohmann::json& item) {
  // Masking works on a copy, so the item itself keeps the full link for the page.
  nlohmann::json shown = item;
  if (const auto url = shown.find("url"); url != shown.end() && url->is_string())
    *url = log::loggable_address(url->get<std::string>());
  return shown.dump();
}

}  // namespace velloran
