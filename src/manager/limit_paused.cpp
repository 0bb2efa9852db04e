#include "manager/limit_paused.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "store/write_atomic.h"

namespace velloran {

namespace {

auto logger() { return log::get("velloran_lib::manager"); }

// Far above any real list of ids: a damaged or foreign file is not read whole.
constexpr std::uintmax_t kLargestFile = 16u << 20;

void forget(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::remove(limit_paused_path(data_dir), ec);
  std::filesystem::remove(side_file_path(limit_paused_path(data_dir), "bak"), ec);
}

}  // namespace

std::filesystem::path limit_paused_path(const std::filesystem::path& data_dir) { return data_dir / "limit-paused.json"; }

bool remember_limit_paused(const std::filesystem::path& data_dir, const std::vector<std::string>& ids) {
  if (ids.empty()) {
    forget(data_dir);
    return true;
  }
  const auto error = write_atomic(limit_paused_path(data_dir), nlohmann::json(ids).dump());
  if (!error.ok()) logger()->warn("saving {} failed: {}", limit_paused_path(data_dir).string(), error.message);
  return error.ok();
}

std::vector<std::string> take_limit_paused(const std::filesystem::path& data_dir) {
  const auto path = limit_paused_path(data_dir);
  std::vector<std::string> ids;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return ids;
  if (std::filesystem::file_size(path, ec) <= kLargestFile && !ec) {
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_array())
      for (const auto& id : value)
        if (id.is_string()) ids.push_back(id.get<std::string>());
  }
  if (ids.empty()) logger()->warn("{} could not be read; nothing paused by the download limit goes on", path.string());
  forget(data_dir);
  return ids;
}

}  // namespace velloran
