// The video engine: the external yt-dlp program (with ffmpeg for merging and conversion) run as a
// child process to read a video page (probe) and to fetch a chosen format (download run). This
// header is the module's face to the manager and the commands; DESIGN.md explains the mechanism.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "media/formats.h"
#include "media/media_info.h"
#include "platform/child_process.h"
#include "runtime/cancel.h"
#include "store/parts.h"

namespace velloran {
class HttpClient;
struct Settings;
}  // namespace velloran

namespace velloran::media {

// Every wait of the engine integration, in one place so that tests can shorten them.
struct MediaTimes {
  // One limit for the whole page probe: the engine run and the size requests after it.
  std::chrono::milliseconds probe_limit{75'000};
  std::chrono::milliseconds update_limit{180'000};
  // The start-up check waits this long before it looks at the marker.
  std::chrono::milliseconds startup_delay{60'000};
  // An update ran less than this long ago: the start-up check does nothing.
  std::chrono::seconds check_interval{172'800};
  // "--version" for the about screen; the engine answers in well under a second.
  std::chrono::milliseconds version_limit{30'000};
};

// ---- Tools -------------------------------------------------------------------------------

inline constexpr std::string_view kEngineName = "yt-dlp";
inline constexpr std::string_view kFfmpegName = "ffmpeg";
// On Linux the engine is a package of its own, which ours only recommends: it may be absent.
inline constexpr std::string_view kEngineMissingSentence =
    "The video engine (yt-dlp) is missing: install the yt-dlp package.";

// Where a tool is looked for: the data folder's "bin", the program's own folder (both must hold
// a regular file, not a symbolic link), then PATH (where Debian's tools often are links).
struct ToolSearch {
  std::filesystem::path bin_dir;
  std::optional<std::filesystem::path> program_dir;  // none: that candidate is skipped
  std::string path_env;                              // the PATH text
  // Folders whose files the system's package manager owns. Installed from our package the
  // program itself lives in one (/usr/bin), beside Debian's own yt-dlp.
  std::vector<std::filesystem::path> system_roots{"/usr", "/bin", "/sbin"};
  static ToolSearch for_program(const std::filesystem::path& bin_dir);
};

struct FoundTool {
  std::filesystem::path path;
  // Found on PATH or in a system folder: the system's package manager owns it.
  bool from_system = false;
};

[[nodiscard]] std::optional<FoundTool> find_tool(std::string_view name, const ToolSearch& search);
// The path alone, searched as the running program does.
[[nodiscard]] std::optional<std::filesystem::path> find_tool_binary(std::string_view name,
                                                                    const std::filesystem::path& bin_dir);

// The proxy every engine run uses, derived once from the settings as the HTTP client's is: it
// travels in the environment (http_proxy, https_proxy, no_proxy), never on the command line,
// where every local user could read its password.
struct EngineNetwork {
  std::string proxy;     // a proxy URL with its user info, or empty for a direct connection
  std::string no_proxy;  // hosts that bypass it, comma-separated
  static EngineNetwork from_settings(const Settings& settings);
  // The proxy as "host:port" for a sentence (never its password); empty for none.
  [[nodiscard]] std::string proxy_name() const;
};

// A prepared, not yet started engine command: UTF-8 output, the proxy environment (and the
// user's own proxy variables removed), and the private working folder.
[[nodiscard]] platform::ChildCommand engine_command(const std::filesystem::path& executable,
                                                    const EngineNetwork& network,
                                                    const std::filesystem::path& working_dir);

// A fresh private (0700) folder for one engine run inside `parent`, removed when dropped. The
// engine runs with it as its working folder, so nothing it reads from there can come from
// elsewhere.
class PrivateFolder {
 public:
  PrivateFolder() = default;
  explicit PrivateFolder(const std::filesystem::path& parent);
  ~PrivateFolder();
  PrivateFolder(PrivateFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PrivateFolder& operator=(PrivateFolder&&) = delete;
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] bool valid() const { return !path_.empty(); }

 private:
  std::filesystem::path path_;
};

// ---- Page probe -------------------------------------------------------------------------------

struct ProbeRequest {
  std::filesystem::path engine;
  EngineNetwork network;
  std::optional<std::filesystem::path> cookies;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::filesystem::path temp_dir;  // where the engine's private working folder is made
  // The client for the size requests (the same proxy as the engine); none: no size requests.
  std::shared_ptr<HttpClient> client;
  std::string user_agent;
};

using ProbeOutcome = std::variant<MediaInfo, std::string>;

[[nodiscard]] asio::awaitable<ProbeOutcome> probe_media(ProbeRequest request, MediaTimes times = {});

// ---- Download run -----------------------------------------------------------------------------

// The engine's own name for the file it makes in the work folder: "video.<ext>". The caller
// moves the finished file to the record's folder under the record's name.
inline constexpr std::string_view kEngineStem = "video";

struct EngineJob {
  std::string url;
  // The download's work folder, kept between runs (--continue): the engine writes its parts and
  // its finished file only here.
  std::filesystem::path temp_dir;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> format;
  std::optional<std::string> audio_format;
  std::optional<std::uint32_t> audio_kbps;
  std::optional<std::filesystem::path> cookies;
  EngineNetwork network;
  std::uint64_t rate_limit = 0;  // bytes per second, 0 for none
  std::uint32_t connections = 1;
  bool keep_server_date = false;
};

struct EngineProgress {
  std::optional<std::uint64_t> eta;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t speed = 0;
};
struct EngineMerging {};
struct EngineStarted {
  pid_t pid = 0;
};
using EngineEvent = std::variant<EngineProgress, EngineMerging, EngineStarted>;
using EngineReport = std::function<void(const EngineEvent&)>;

struct EngineRunResult {
  enum class Kind { finished, failed, cancelled };
  Kind kind = Kind::failed;
  std::filesystem::path path;  // finished: the engine's file "video.<ext>" in the work folder
  std::string error;           // failed
  bool final = false;          // failed in a way that no retry can mend
};

// Runs the engine for one media download; returns once the engine's process group has ended.
// `cancel` ends the group (also before its pid is known). A choice that needs ffmpeg (streams to
// join, sound to convert) fails at once, final, when there is no ffmpeg: the engine would leave
// the separate streams behind and call that a success.
[[nodiscard]] asio::awaitable<EngineRunResult> run_engine_download(EngineJob job, std::filesystem::path engine,
                                                                   std::optional<std::filesystem::path> ffmpeg,
                                                                   EngineReport report,
                                                                   std::shared_ptr<CancelSignal> cancel);

// The newest finished file "<stem>.*" in `folder` (no partial files, no links, not empty).
[[nodiscard]] std::optional<std::filesystem::path> find_final_file(const std::filesystem::path& folder,
                                                                   std::string_view stem);

// The stem of a record's file name: before its last dot; a name without one, or whose only dot
// is its first character, whole; "video" for an empty name.
[[nodiscard]] std::string output_stem(std::string_view file_name);

// The extension (with its dot) the finished file is placed under: the engine's when it is a
// video or sound type the program knows, else the record's when that is one; empty otherwise.
// A page never chooses a file type beyond those.
[[nodiscard]] std::string placed_extension(const std::filesystem::path& engine_file, std::string_view record_file_name);

// ---- Cookies ----------------------------------------------------------------------------------

// Writes the jar as a Netscape cookies file in a private folder below `temp_dir`; none when the
// jar is empty or the file cannot be written. The caller removes the file after the run.
[[nodiscard]] std::optional<std::filesystem::path> write_engine_cookies(const std::filesystem::path& temp_dir,
                                                                        const std::vector<JarCookie>& jar);
[[nodiscard]] std::vector<JarCookie> valid_jar_cookies(const std::vector<JarCookie>& jar);
// Removes cookies files that a run which never ended left behind.
void remove_stale_cookie_files(const std::filesystem::path& temp_dir);
// Removes those and the private working folders of such runs; called at start, before any run.
void remove_stale_engine_files(const std::filesystem::path& temp_dir);

// ---- Self-update and the about screen ------------------------------------------------------

inline constexpr std::string_view kSystemEngineText =
    "The video engine is managed by the system's package manager; update it there.";

struct UpdateResult {
  bool ok = false;
  std::string text;
};

// "-U" for an engine of our own in `bin` (one found beside the program is copied there first);
// the system's package is left to the system's package manager.
// The update goes through `network`, the proxy of the settings, as the probe and the run do.
[[nodiscard]] asio::awaitable<UpdateResult> update_engine(std::filesystem::path bin_dir, EngineNetwork network,
                                                          MediaTimes times = {});
[[nodiscard]] asio::awaitable<UpdateResult> update_engine(ToolSearch search, EngineNetwork network, MediaTimes times);

// Waits, then updates the engine when the last update is 48 hours old or more; only logs.
// `network` is asked when the update runs, so that it follows the settings of that moment.
[[nodiscard]] asio::awaitable<void> check_engine_at_startup(std::filesystem::path bin_dir,
                                                            std::function<EngineNetwork()> network,
                                                            MediaTimes times = {});
// One step of it without the wait: true when an update is due by the marker's time.
[[nodiscard]] bool update_due(const std::filesystem::path& bin_dir, std::chrono::seconds interval);

// The engine's fields of app_info: {"ytdlp": version text or null, "ytdlpSystem": whether the
// engine is the system's package (which updates with the system, never by itself), "ffmpeg": path
// or null}.
[[nodiscard]] asio::awaitable<nlohmann::json> engine_info(std::filesystem::path bin_dir, MediaTimes times = {});
[[nodiscard]] asio::awaitable<nlohmann::json> engine_info(ToolSearch search, MediaTimes times);

}  // namespace velloran::media
