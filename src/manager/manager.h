// The one shared object of the download machinery: folders, the Store, the speed limiter, the
// event sink, the HTTP client, the running jobs, learned per-host caps, staged browser adds and
// the quota state; with the record operations every part of the manager uses.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "limiter/speed_limiter.h"
#include "manager/add_index.h"
#include "manager/add_request.h"
#include "http/driver.h"
#include "http/segments.h"
#include "platform/command_runner.h"
#include "runtime/cancel.h"
#include "runtime/main_thread.h"
#include "runtime/runtime.h"
#include "store/store.h"
#include "torrent/types.h"

namespace velloran {

class HttpClient;
namespace torrent {
class Session;
}

// Every duration the manager waits for, in one place so that tests can shorten them.
struct ManagerTimes {
  std::chrono::milliseconds tick{500};
  std::chrono::milliseconds shutdown_grace{300};
  std::chrono::milliseconds remove_poll{100};
  int remove_polls = 20;
  // How long one second of a retry delay lasts; the texts always name whole seconds.
  std::chrono::milliseconds retry_second{1000};
  std::chrono::milliseconds scan_limit{300'000};
  // One hour of the download limit's period.
  std::chrono::seconds quota_hour{3600};
  // What a row's speed is averaged over: bytes reach the file a block at a time, and under a
  // shared limit a download's connections take turns, so one tick's bytes are no speed.
  std::chrono::milliseconds speed_window{3000};
};

// Local wall-clock time as the schedule window reads it.
struct LocalTime {
  int minute_of_day = 0;  // hour * 60 + minute
  int weekday = 0;        // 0 = Sunday
};

// The clocks the manager reads; tests inject their own.
struct ManagerClocks {
  std::function<std::int64_t()> wall_ms;                         // milliseconds since 1970, 0 before
  std::function<LocalTime()> local;                              // for the schedule window
  std::function<std::chrono::steady_clock::time_point()> monotonic;  // speeds and the quota period
  static ManagerClocks system();
};

// The HTTP download driver; the shared one when not given (tests may give their own).
using HttpDownloader = std::function<asio::awaitable<HttpOutcome>(HttpTransfer)>;

using EventSink = std::function<void(std::string_view name, const nlohmann::json& payload)>;

// What the manager needs of the desktop side.
struct AppHooks {
  // The application-wide emit to every window ("downloads:tick").
  EventSink emit_all;
  // Sets the tooltip of the tray icon "main"; runs on the main thread.
  std::function<void(const std::string&)> set_tray_tooltip;
  // Writes settings.json (after the when-done action switched the schedule off).
  std::function<void()> save_settings;
  // Tells the user of something that went wrong away from any page call (the when-done action
  // failed); may be called on any thread.
  std::function<void(const std::string& title, const std::string& body)> notice;
  MainThread* main_thread = nullptr;
  // The browser bridge's sink (the confirm popup's routes, focus); the confirmation commands
  // announce the next staged add through it.
  EventSink bridge_events;
};

struct JobHandle {
  std::optional<pid_t> pid;
  std::chrono::steady_clock::time_point sampledAt;
  std::shared_ptr<CancelSignal> cancel = std::make_shared<CancelSignal>();
  std::shared_ptr<LiveTransfer> live;
  std::uint64_t sampledReceived = 0;  // the transfer's `received` at sampledAt
  // The transfer's `received` at the recent ticks, oldest first: the row's speed is the average
  // over the last `ManagerTimes::speed_window`.
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> speedSamples;
  // Set by a removal of the download before it cancels the job (true: with its files). A job
  // that created something the removal could not see yet (a torrent added while the removal
  // waited) removes it itself.
  std::optional<bool> removing;
  // The part file that removal deleted once the record had left the list: a transfer still
  // stopping may write it again, and the job's end deletes it then.
  std::optional<std::string> removedPart;
  // Since when no connection of the HTTP transfer has received while one failed, and the
  // "Reconnecting: ..." text the tick loop put on the record for it.
  std::optional<std::chrono::steady_clock::time_point> idleSince;
  std::optional<std::string> reconnectNotice;
};

// How long every connection of a download must be failing before its row says it reconnects:
// long enough that one connection moving to its next range does not make the row flicker.
inline constexpr std::chrono::milliseconds kReconnectNoticeAfter{1000};

struct QuotaState {
  std::vector<std::string> pausedIds;
  std::optional<std::chrono::steady_clock::time_point> windowStart;
  std::uint64_t bytesUsed = 0;
  bool reached = false;
};

struct ManagerConfig {
  std::filesystem::path dataDir;
  std::shared_ptr<Store> store;
  std::shared_ptr<HttpClient> client;
  EventSink events;
  AppHooks hooks;
  HttpDownloader http_download;  // download_http when empty
  Runtime* runtime = nullptr;
  ManagerTimes times{};
  ManagerClocks clocks = ManagerClocks::system();
  platform::CommandRunner* commands = nullptr;  // power actions; the system's when null
  std::vector<std::string> scanner_programs;    // the default ClamAV scanners when empty
  // Tests and the test host: the torrent session reaches no one beyond 127.0.0.1.
  bool torrent_local_only = false;
  torrent::TorrentTimes torrent_times{};
};

class Manager : public std::enable_shared_from_this<Manager>, public TransferRecordHost {
 public:
  // Creates the folders, builds the limiter and turns interrupted records back into queued ones
  // (seeding ones into completed), marking the list dirty.
  [[nodiscard]] static std::shared_ptr<Manager> create(ManagerConfig config);

  const std::filesystem::path dataDir, tempDir, binDir, torrentsDir;
  const std::shared_ptr<Store> store;
  const std::shared_ptr<SpeedLimiter> limiter;
  const EventSink events;
  const AppHooks hooks;
  const HttpDownloader http_download;
  Runtime& runtime;
  const ManagerTimes times;
  const ManagerClocks clocks;
  platform::CommandRunner& commands;
  const std::vector<std::string> scanner_programs;
  const bool torrent_local_only;
  const torrent::TorrentTimes torrent_times;

  // The torrent session, empty until its first successful start (manager/torrent.h).
  std::mutex torrent_mutex;
  std::shared_ptr<torrent::Session> torrent_session_cell;

  [[nodiscard]] std::shared_ptr<HttpClient> http_client() const;
  void set_http_client(std::shared_ptr<HttpClient> client);

  // Held from a change of a record to the end of its announcement (and by a tick from reading
  // the records to sending them), so that the events about a download leave in the order its
  // changes were made and the last one shows where it stands. The event sink runs under it: it
  // must not change records and must return at once, handing anything slow (notifications,
  // sounds) to a thread of its own; only the order of the events is kept under this lock.
  std::mutex announce_mutex;

  // The ends of jobs held back until a commit has written them (settle_job_end, job.cpp); under
  // announce_mutex.
  HeldEnds held_ends;

  // Lock order: announce, then jobs, then a LiveTransfer's locks, then the download list.
  // Nothing takes jobs while holding the list, nor announce while holding either.
  std::mutex jobs_mutex;
  std::unordered_map<std::string, JobHandle> jobs;
  // Jobs that have left `jobs` and whose end is not made in the list yet (its file may be in
  // place while the record still shows it running), with the choice of a removal that came
  // meanwhile (true: with its files). A removal waits for these too; one that went on before
  // the end was made leaves the finished file to the job, which takes it with the record. Under
  // jobs_mutex.
  struct EndingJob {
    std::shared_ptr<CancelSignal> cancel;  // the job's own, as in its JobHandle
    std::optional<bool> removing;
    std::optional<std::string> removedPart;
  };
  std::unordered_map<std::string, EndingJob> ending;

  std::mutex host_caps_mutex;
  std::unordered_map<std::string, std::uint32_t> hostCaps;

  std::mutex pending_mutex;
  std::unordered_map<std::string, AddRequest> pending;
  // The staged ids in arrival order (the first is on the confirm popup); under pending_mutex.
  std::deque<std::string> pending_order;

  std::mutex quota_mutex;
  QuotaState quota;

  // The not-before time (a priority, ms since 1970) of the earliest wake-up of the queue that
  // is armed (queue.cpp); under queue_wake_mutex, which is taken alone.
  std::mutex queue_wake_mutex;
  std::optional<std::int64_t> queue_wake_at;

  // Lookups of the add path; changed only while holding the download list's write lock.
  AddIndex add_index;

  // Set once a scan could not run and that was logged: the log says it once per run.
  std::atomic<bool> scan_unavailable_logged{false};

  // Set once the keyring has answered; until then downloads that need a proxy password it still
  // holds wait for it, each woken through `password_waiters` to look again (manager/network.cpp).
  std::atomic<bool> keyring_answered{false};
  std::mutex password_waiters_mutex;
  std::map<std::uint64_t, std::function<void()>> password_waiters;
  std::uint64_t next_password_waiter = 1;

  // Set once the program has begun to close: from then on no job starts.
  std::atomic<bool> closing{false};

  // Records added and journalled whose add is not announced yet: no queue run starts them, so
  // that no event shows one before it is on disk. Under jobs_mutex.
  std::unordered_set<std::string> unannounced;

  // With nothing running the tick loop waits several ticks at a time (an idle program should not
  // wake twice a second); a job that starts calls wake_ticks so that its figures still come at
  // the next tick. `wake` is set by the loop for the length of such a wait.
  std::mutex tick_wake_mutex;
  std::function<void()> tick_wake;
  void wake_ticks() {
    std::function<void()> wake;
    {
      std::lock_guard lock(tick_wake_mutex);
      wake = std::move(tick_wake);
      tick_wake = nullptr;
    }
    if (wake) wake();
  }

  [[nodiscard]] std::int64_t now_ms() const { return clocks.wall_ms(); }
  // The executor new tasks run on (a strand of their own).
  [[nodiscard]] asio::any_io_executor new_task_executor() { return runtime.new_strand(); }

  void emit(std::string_view name, const nlohmann::json& payload) const {
    if (events) events(name, payload);
  }

  Manager(ManagerConfig& config, std::shared_ptr<SpeedLimiter> limiter);

  // The HTTP driver's record update with the first answer: size, validators, type and, once,
  // the name, folder and category, and the notice as the record's text; announced with
  // "download:upsert".
  std::optional<std::string> apply_first_answer(const std::string& download_id, const ResponseProbe& probe,
                                                const std::optional<std::string>& notice) override;
  // The record's ranges replaced for a part file written again from its start, journalled and on
  // disk on return; under the jobs' lock, so that no checkpoint's older copy lands after it.
  std::optional<std::string> restart_ranges(const std::string& download_id,
                                            const std::vector<Segment>& ranges) override;

 private:
  mutable std::mutex client_mutex;
  std::shared_ptr<HttpClient> client;
};

// A copy of the record with this id.
[[nodiscard]] std::optional<Download> find_download(Store& store, std::string_view id);

// A record that is not transferring shows no speed, time left or connections.
inline void clear_live_figures(Download& d) {
  d.speed = 0;
  d.eta.reset();
  d.connections = 0;
}

// The record as an event's payload; null should its conversion fail.
[[nodiscard]] nlohmann::json payload_of(const Download& d);

// The record's part of set_download_status, with no announcement: status and error text,
// live figures cleared for a status that is not active, finishedAt (`now_ms`) for completed.
void apply_status(Download& d, DownloadStatus status, std::optional<std::string> error, std::int64_t now_ms);

// Sets status and error text (none clears it); non-active statuses clear speed, eta and
// connections, completed sets finishedAt. Emits "download:upsert", then `then_emit` (when
// given) with the same record, before any other change of it is announced. None for an
// unknown id.
std::optional<Download> set_download_status(Manager& manager, std::string_view id, DownloadStatus status,
                                            std::optional<std::string> error, std::string_view then_emit = {});

// As set_download_status, only when the record's status is one of `from`; none otherwise
// (nothing changed, no event). Lets a job's end and its start leave alone a status that a
// pause, the quota or the schedule set meanwhile.
std::optional<Download> set_download_status_if(Manager& manager, std::string_view id,
                                               std::initializer_list<DownloadStatus> from, DownloadStatus status,
                                               std::optional<std::string> error, std::string_view then_emit = {});

// The answer to a change whose commit failed with `failure` (commit_journal): it was not made.
[[nodiscard]] std::string not_saved_text(const std::string& failure);

// Applies `change` to the record under the list's write lock and announces the result with
// "download:upsert", in order with the other announced changes. The changed record, or none
// for an unknown id. With `not_saved` (a command's change), none too when the change could not
// be written: it is then undone (unless the record changed again meanwhile) and not announced,
// and `not_saved` gets the answer's text.
std::optional<Download> update_and_announce(Manager& manager, std::string_view id,
                                            const std::function<void(Download&)>& change,
                                            std::string* not_saved = nullptr);

// Requeues a paused or failed record (retries 0, priority now) and starts the queue. The
// answer's text when the change could not be written (and was not made).
std::optional<std::string> resume_download(Manager& manager, std::string_view id);

void mark_seeding(Manager& manager, std::string_view id);

// Applies `change` to the record with this id under the list's write lock and marks the list
// dirty; false when the id is unknown.
bool update_download(Store& store, std::string_view id, const std::function<void(Download&)>& change);
// The same, and the manager's add index is told what the change did to the record's target.
bool update_download(Manager& manager, std::string_view id, const std::function<void(Download&)>& change);

// Start-up: a queued HTTP record whose part file is gone while its file is there at its full
// size had finished before a crash that came ahead of its completion's save. It is completed
// again, not fetched once more as a second file; one with an expected checksum is set
// verifying instead, and its id returned for the check. An empty file is taken only for a record
// of `interrupted` (requeue_interrupted's answer): one that never had an answer has size 0 too.
[[nodiscard]] std::vector<std::string> settle_finished_files(Store& store, std::int64_t now_ms,
                                                             const std::unordered_set<std::string>& interrupted);

// Start-up: the files of removals that a crash cut short, as the journal names them, go to the
// trash (a finished file) or are deleted (a part file).
void finish_interrupted_removals(Store& store);

// Start-up repair: active records become queued (speed and connections 0), seeding ones
// completed; the list is marked dirty in every case. The ids of those that were active.
std::unordered_set<std::string> requeue_interrupted(Store& store);

}  // namespace velloran
