/*
 * Updates the video engine and reports which tools are found. The startup check waits, passes over
 * an engine of the system, lets the age of a marker file decide whether an update is due, and then
 * has the engine update itself. An update works on the copy in bin_dir and renews the marker once
 * the engine has run to its end. Updates and version queries both run the engine as a child in a
 * private folder that lasts until the coroutine ends.
 */
#include <fcntl.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "log/log.h"
#include "media/media.h"
#include "platform/async_child.h"
#include "media/media_log.h"

namespace velloran::media {
namespace {

using media_log::logger;

constexpr std::string_view kMarker = ".engine-checked";

bool is_blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// Errors are dropped: without a fresh marker update_due keeps answering true, and the next startup
// tries again.
void touch_marker(const std::filesystem::path& bin_dir) {
  const auto path = bin_dir / kMarker;
  // O_NOFOLLOW makes the open fail on a link, so O_TRUNC cannot empty the file it points to.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
  std::error_code ec;
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now(), ec);
}

}  // namespace

asio::awaitable<UpdateResult> update_engine(ToolSearch search, EngineNetwork network, MediaTimes times) {
  const auto found = find_tool(kEngineName, search);
  if (!found) co_return UpdateResult{false, "video engine missing"};
  // The system's package is updated by the system's package manager: "-U" would only tell the
  // user so in its own words, or fail on a folder it may not write.
  if (found->from_system) co_return UpdateResult{false, std::string(kSystemEngineText)};

  const auto target = search.bin_dir / std::string(kEngineName);
  // An engine found beside the program is copied here first and the copy is updated; find_tool
  // looks in bin_dir first, so later runs get that copy.
  if (found->path.lexically_normal() != target.lexically_normal()) {
    std::error_code ec;
    std::filesystem::create_directories(search.bin_dir, ec);
    if (ec) co_return UpdateResult{false, ec.message()};
    std::filesystem::copy_file(found->path, target, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) co_return UpdateResult{false, ec.message()};
  }

  PrivateFolder cwd(search.bin_dir.parent_path() / "temp");
  auto command = engine_command(target, network, cwd.path());
  command.args = {"--ignore-config", "-U"};
  std::string out;
  std::string err;
  platform::AsyncChildOptions options;
  options.deadline = times.update_limit;
  options.on_line = [&](platform::ChildStream stream, std::string_view line) {
    auto& text = stream == platform::ChildStream::out ? out : err;
    text.append(line);
    text.push_back('\n');
  };
  const auto result = co_await platform::run_child_async(std::move(command), std::move(options));
  if (!result.started) co_return UpdateResult{false, result.start_error};
  if (result.timed_out) co_return UpdateResult{false, "update timed out"};
  // Renewed whatever the exit code, so an update that fails waits a full interval; one that never
  // started or timed out stays due.
  touch_marker(search.bin_dir);

  // Stderr goes last, so on failure the last line is the engine's error if it wrote one. The views
  // in `lines` point into this string.
  const std::string joined = out + err;
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < joined.size();) {
    const auto nl = joined.find('\n', start);
    std::string_view line(joined.data() + start, (nl == std::string::npos ? joined.size() : nl) - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = nl == std::string::npos ? joined.size() : nl + 1;
  }
  // An engine ended by a signal has no exit code, which compares unequal to 0 and counts as a
  // failure.
  if (result.exit_code == 0) {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if (!is_blank(*it)) co_return UpdateResult{true, std::string(*it)};
    co_return UpdateResult{true, "Up to date"};
  }
  if (lines.empty()) co_return UpdateResult{false, "update failed"};
  co_return UpdateResult{false, std::string(lines.back())};
}

asio::awaitable<UpdateResult> update_engine(std::filesystem::path bin_dir, EngineNetwork network, MediaTimes times) {
  co_return co_await update_engine(ToolSearch::for_program(bin_dir), std::move(network), times);
}

bool update_due(const std::filesystem::path& bin_dir, std::chrono::seconds interval) {
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(bin_dir / kMarker, ec);
  if (ec) return true;
  const auto now = std::filesystem::file_time_type::clock::now();
  // A marker from the future, as after the clock was set back, would otherwise hold updates off
  // until that time had passed.
  if (written > now) return true;
  return now - written >= interval;
}

asio::awaitable<void> check_engine_at_startup(std::filesystem::path bin_dir, std::function<EngineNetwork()> network,
                                              MediaTimes times) {
  asio::steady_timer timer(co_await asio::this_coro::executor, times.startup_delay);
  co_await timer.async_wait(asio::use_awaitable);
  const auto search = ToolSearch::for_program(bin_dir);
  // Asked before the marker: update_engine refuses such an engine without renewing it, so the
  // refusal would be logged as a failure at each startup.
  if (const auto found = find_tool(kEngineName, search); found && found->from_system) {
    logger()->info("video engine auto-update: {} ({})", kSystemEngineText, found->path.string());
    co_return;
  }
  if (!update_due(bin_dir, times.check_interval)) co_return;
  // The network is asked for only now, after the delay, so it reflects the settings of this
  // moment.
  const auto result = co_await update_engine(search, network ? network() : EngineNetwork{}, times);
  if (result.ok) {
    logger()->info("video engine auto-update: {}", result.text);
  } else {
    logger()->warn("video engine auto-update failed: {}", result.text);
  }
}

asio::awaitable<nlohmann::json> engine_info(std::filesystem::path bin_dir, MediaTimes times) {
  co_return co_await engine_info(ToolSearch::for_program(bin_dir), times);
}

asio::awaitable<nlohmann::json> engine_info(ToolSearch search, MediaTimes times) {
  nlohmann::json info = nlohmann::json::object();
  // Set first so that the keys exist even when a tool is not found.
  info["ytdlp"] = nullptr;
  info["ytdlpSystem"] = false;
  info["ffmpeg"] = nullptr;
  if (const auto engine = find_tool(kEngineName, search)) {
    info["ytdlpSystem"] = engine->from_system;
    PrivateFolder cwd(search.bin_dir.parent_path() / "temp");
    auto command = engine_command(engine->path, EngineNetwork{}, cwd.path());
    command.args = {"--ignore-config", "--version"};
    std::string out;
    platform::AsyncChildOptions options;
    options.deadline = times.version_limit;
    options.on_line = [&](platform::ChildStream stream, std::string_view line) {
      if (stream != platform::ChildStream::out) return;
      out.append(line);
      out.push_back('\n');
    };
    const auto result = co_await platform::run_child_async(std::move(command), std::move(options));
    if (result.started) {
      const auto first = out.find_first_not_of(" \t\r\n\f\v");
      const auto last = out.find_last_not_of(" \t\r\n\f\v");
      // Empty means the engine started but printed no version, null that it was not found or did
      // not start. "\n1.2 \n" has first 1 and last 3, giving "1.2".
      info["ytdlp"] = first == std::string::npos ? std::string() : out.substr(first, last - first + 1);
    }
  }
  if (const auto ffmpeg = find_tool(kFfmpegName, search)) info["ffmpeg"] = ffmpeg->path.string();
  co_return info;
}

}  // namespace velloran::media
