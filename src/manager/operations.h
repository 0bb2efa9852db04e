// The manager's operations: adding, the queue, the job and its transfer, stopping, the
// checkpoint, the tick loop, the checksum check and the virus scan.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "http/http_date.h"
#include "http/record_update.h"
#include "manager/manager.h"

namespace velloran {

// --- adding -----------------------------------------------------------------------------------
// The new record (a copy), the existing one under the duplicate rule, or the error text.
struct AddResult {
  std::optional<Download> download;
  std::string error;
  // A new record was put in the list (not the one the duplicate rule handed back), with the
  // journal's reading for it (commit_journal).
  bool inserted = false;
  std::uint64_t after = 0;
};
// `on_duplicate`, when given, is used for this add in place of the onDuplicate setting. The new
// record is journalled; with `start_queue` it is also on disk and announced on return, and the
// queue started (or, when its commit failed, out of the list again and the failure the error). Without it the caller does all three once a batch of adds is in (commit_journal,
// announce_added, start_queued): each start looks through the whole list, and downloads that
// start while the batch goes in make every later add of it look through the list again.
[[nodiscard]] AddResult add_request(Manager& manager, AddRequest request,
                                    std::optional<std::string> on_duplicate = std::nullopt, bool start_queue = true);
// Announces added records with "download:upsert", in the order given, each as it now is; from
// then on the queue may start them. Called once their adds are on disk.
void announce_added(Manager& manager, const std::vector<std::string>& ids);
// Takes added records whose commit failed out of the list again, unannounced: the add is
// answered with the failure, and the list in memory stays what the disk holds.
void withdraw_added(Manager& manager, const std::vector<std::string>& ids);
// The path when `text` is absolute and has no ".." component.
[[nodiscard]] std::optional<std::filesystem::path> require_absolute_dir(std::string_view text);
// The folders downloads are sorted into, as the add path and the first answer of a server
// choose them: the download folder, and the category folders the user gave that are absolute.
[[nodiscard]] NamingSettings naming_settings(const Settings& settings);

// --- queue ------------------------------------------------------------------------------------
void start_queued(Manager& manager);
[[nodiscard]] bool in_schedule_window(Manager& manager);
[[nodiscard]] bool schedule_window_open(const Schedule& schedule, LocalTime now);
[[nodiscard]] std::uint32_t parallel_limit(std::uint32_t max_parallel);

// --- job and transfer ---------------------------------------------------------------------------
struct TransferOutcome {
  enum class Kind { finished, cancelled, failed };
  Kind kind = Kind::failed;
  std::filesystem::path path;  // finished
  std::string message;         // failed
  bool final = false;          // failed in a way no retry can mend (the job does not retry it)
  // An HTTP download's failure: its kind alone decides whether it is final, whatever the words.
  std::optional<HttpFailure> http;
};

asio::awaitable<void> run_download_job(std::shared_ptr<Manager> manager, Download record,
                                       std::shared_ptr<CancelSignal> cancel, std::shared_ptr<LiveTransfer> live);
asio::awaitable<TransferOutcome> run_transfer(Download record, std::shared_ptr<Manager> manager,
                                              std::shared_ptr<CancelSignal> cancel,
                                              std::shared_ptr<LiveTransfer> live);

// --- network settings and the keyring ----------------------------------------------------------
// The row texts of a download that waits for the proxy password, or for its site login's.
inline constexpr std::string_view kWaitingForProxyPassword = "Waiting for the keyring to hand over the proxy password";
inline constexpr std::string_view kWaitingForSitePassword =
    "Waiting for the keyring to hand over the password of this site's login";
// What `record` would send without its password while the keyring has not answered yet: the
// row text for it, or an empty text. The proxy's (a proxy that applies, with a user; a file from
// a host on the bypass list needs none) when its password was read from settings.json before the
// keyring gave its key, with the same proxy and user as now; else, for a file, that of the site
// login it would send, read so too.
[[nodiscard]] std::string_view waiting_password(Manager& manager, const Download& record);
// Builds a new HTTP client and gives the torrent session its proxy, from the current settings;
// downloads that wait for a password look again.
void apply_network_settings(Manager& manager);
// The keyring has answered (with its key or not): what it opened is in the settings. Applies the
// network settings; no download waits for it from now on.
void note_keyring_answer(Manager& manager);
// Waits while a password `record` needs waits (the row says which); false when cancelled
// meanwhile. HTTP and video downloads send the proxy password from their start; a torrent's
// session gets it later.
[[nodiscard]] asio::awaitable<bool> wait_for_keyring_password(Manager& manager, const Download& record,
                                                              std::shared_ptr<CancelSignal> cancel);

// A failure is final when one of its words ("404", "403", "private", ...) stands in the
// message as a word of its own, not inside a longer number or word. The rule of the video and
// torrent branches, whose failures carry no kind.
[[nodiscard]] bool is_final_failure(std::string_view message);
// Whether a failed transfer is one no retry can mend: an HTTP failure by its kind, another by
// its flag or the words of its message.
[[nodiscard]] bool fails_for_good(const TransferOutcome& outcome);
// min(5 * 2^min(retries, 5), 120) seconds.
[[nodiscard]] std::uint32_t retry_delay_seconds(std::uint32_t retries);
// Connections for a host: maxConnections, lowered by a learned cap and the user's server
// limits (an entry K applies to K and to hosts ending in ".K"); at least 1.
[[nodiscard]] std::uint32_t connection_count(std::uint32_t max_connections, std::optional<std::uint32_t> learned_cap,
                                             const std::map<std::string, std::uint32_t>& server_limits,
                                             std::string_view host);
// The first site login that matches the link, if any.
[[nodiscard]] const SiteLogin* site_login_for(const std::vector<SiteLogin>& logins, std::string_view link);
// "Basic ..." of the first site login that matches the link, if any.
[[nodiscard]] std::optional<std::string> site_login_authorization(const std::vector<SiteLogin>& logins,
                                                                  std::string_view link);
// Moves a finished part file to `target` without ever replacing an existing file: another
// free name is chosen when the target is taken; across file systems the file is copied and
// the part file deleted. The final path, or the error sentence.
struct Placement {
  std::optional<std::filesystem::path> path;
  std::string error;
};
// `before_move`, when given, runs before each name is tried, with that name, once the part file
// also has that name's part-file name (`<name>.vlpart`): a name told to the record before the
// move names the part file whether or not the move then succeeds. A folder that refuses the new
// part-file name ends the placement before `before_move` runs. A name whose part file exists is
// taken.
[[nodiscard]] Placement place_finished_file(
    const std::filesystem::path& part, const std::filesystem::path& target,
    const std::function<void(const std::filesystem::path&)>& before_move = {});

// --- stopping ---------------------------------------------------------------------------------
void pause_download(Manager& manager, std::string_view id);
// None once removed (or when there is no such download); the sentence that says why not.
asio::awaitable<std::optional<std::string>> remove_download(std::shared_ptr<Manager> manager, std::string id,
                                                            bool delete_file);
asio::awaitable<void> shutdown_manager(std::shared_ptr<Manager> manager);
// Pauses every queued or active download (running jobs are stopped first) in one change of the
// list, announced in list order, then saves the list once. Blocks on the save: not for the GTK
// thread.
void pause_all_downloads(Manager& manager);
// Requeues every paused or failed download in one change of the list, then starts the queue.
void resume_all_downloads(Manager& manager);

// --- checkpoint and tick loop -------------------------------------------------------------------
void checkpoint_jobs(Manager& manager);

// The loop's own state, kept apart so that a test can run single ticks.
struct TickState {
  std::uint64_t counter = 0;
  // Ticks this one stands for: more than one while the loop waits longer with nothing running.
  std::uint64_t step = 1;
  std::string last_tooltip;
  bool window_was_open = false;
};
// One tick; blocking work goes to the blocking pool.
asio::awaitable<void> run_tick(std::shared_ptr<Manager> manager, TickState& state);
// Ticks until `stop` is set (never, in the program).
asio::awaitable<void> run_tick_loop(std::shared_ptr<Manager> manager, std::shared_ptr<CancelSignal> stop);
[[nodiscard]] std::string tray_tooltip_text(const nlohmann::json& ticks);

// --- checksum and scan ------------------------------------------------------------------------
inline constexpr std::string_view kChecksumMismatch = "Checksum does not match: the file may be corrupt or tampered with.";
inline constexpr std::string_view kTorrentVerify =
    "Torrents are checked piece by piece as they download: there is nothing more to verify";
// Hashes the finished file (the record shows verifying meanwhile) and stores the verdict in its
// checksum; with `settle` it then sets the record completed, with the mismatch text when the
// digests differ. A job's end leaves `settle` off: its own completion comes after the save.
asio::awaitable<std::optional<Checksum>> verify_checksum(std::shared_ptr<Manager> manager, std::string id,
                                                         bool settle = true);
// The page's "verify" command: the stored Checksum, or the rejection sentence.
struct VerifyResult {
  std::optional<Checksum> checksum;
  std::string error;
};
asio::awaitable<VerifyResult> verify_command(std::shared_ptr<Manager> manager, std::string id, std::string algo,
                                             std::optional<std::string> expected);

inline constexpr std::string_view kThreatFound = "ClamAV found a threat in this file";
asio::awaitable<void> scan_for_viruses(std::shared_ptr<Manager> manager, std::string id, std::string path);

}  // namespace velloran
