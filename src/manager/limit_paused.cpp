#include "manager/limit_paused.h"

#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "json/text_source.h"
#include "log/log.h"
#include "store/file_notices.h"
#include "store/write_atomic.h"
#include "manager/manager_log.h"

namespace velloran {

namespace {

using manager_log::logger;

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

std::vector<std::string> take_limit_paused(const std::filesystem::path& data_dir, NoticeBoard& notices,
                                           platform::FileOps& ops) {
  const auto path = limit_paused_path(data_dir);
  const auto read = ops.read_file(path, kLargestFile);
  if (read.state == platform::ReadOutcome::State::Absent) return {};
  const auto give_up = [&](const std::error_code& unreadable, const std::string& problem,
                           const std::optional<std::filesystem::path>& copy) {
    logger()->warn("{} could not be read ({}); nothing paused by the download limit goes on", path.string(),
                   unreadable ? unreadable.message() : problem);
    auto notice = limit_paused_notice(path, unreadable, problem, copy);
    notices.post(std::move(notice.title), std::move(notice.text));
  };
  if (read.state == platform::ReadOutcome::State::Failed) {
    give_up(read.error, {}, std::nullopt);
    // A pipe or a device in its place is not ours to remove; a file that is, is of no use now.
    if (read.error != platform::make_error_code(platform::ReadRefusal::NotRegularFile) &&
        read.error != std::errc::is_a_directory)
      forget(data_dir);
    return {};
  }
  // Read as the list file is: one pass, nothing built but the ids, so that a damaged file costs
  // no more than its size (a deep nesting fails at its first element).
  std::vector<std::string> ids;
  try {
    json::TextSource in(read.content);
    in.begin_array();
    while (in.next_element()) ids.push_back(in.read_string());
    in.finish();
  } catch (const json::ReadError& e) {
    const auto copy = corrupt_copy_path(path);
    const bool copied = !ops.copy(path, copy);
    give_up({}, e.what(), copied ? std::optional(copy) : std::nullopt);
    ids.clear();
  }
  forget(data_dir);
  return ids;
}

}  // namespace velloran
