// The engine itself: its session and the calls of Engine; the alert loop is engine_alerts.cpp,
// the add engine_add.cpp. The only translation units that see the engine (libtorrent, with
// Boost.Asio) are this module's own, so that the rest of the program compiles without it.
#include "torrent/engine.h"

#include <algorithm>
#include <chrono>

#include <libtorrent/error_code.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "log/log.h"
#include "store/write_atomic.h"
#include "torrent/engine_private.h"
#include "torrent/session_settings.h"
#include "torrent/torrent_log.h"

namespace velloran::torrent {
namespace {

using torrent_log::logger;

}  // namespace

// Gives an invalid handle both for text that is no info hash and for a torrent the session does
// not have. The session is used without a test, so callers check it first, while they hold
// `alive`.
lt::torrent_handle Engine::Impl::find(std::string_view hash) const {
  const auto h = hash_of(hash);
  if (!h) return {};
  auto handle = session->find_torrent(*h);
  return handle.is_valid() ? handle : lt::torrent_handle{};
}

// The recorded key comes first because the best hash can change: a hybrid torrent added by its v1
// hash gains a v2 hash with its metadata, and get_best then prefers that one. The maps here would
// lose the torrent if its key moved.
std::string Engine::Impl::key(const lt::torrent_handle& h) const {
  if (const auto it = keys.find(h); it != keys.end()) return it->second;
  return hash_hex(h.info_hashes().get_best());
}

void Engine::Impl::prioritize(const lt::torrent_handle& h, Layout& layout, std::vector<lt::download_priority_t> priorities) {
  // The engine gets its list before the vector is moved into the layout, from which stats later
  // reads what is selected.
  h.prioritize_files(priorities);
  layout.priorities = std::move(priorities);
  revise(layout);
}

// A failed save is only logged, and the program runs on; create reads whatever state file is there
// at the next start.
void Engine::Impl::write_state() {
  const auto params = session->session_state();
  const auto buf = lt::write_session_params_buf(params, lt::save_state_flags_t::all());
  const auto error = write_atomic(options.state_dir / std::string(kStateFile), std::string_view(buf.data(), buf.size()));
  if (!error.ok()) logger()->warn("cannot save the torrent session state: {}", error.message);
}

std::filesystem::path Engine::Impl::resume_path(const std::string& hash) const {
  return options.state_dir / (hash + std::string(kResumeExtension));
}

// Builds the layout on first use and keeps it, or gives null while the torrent has no metadata.
// The pointer leads into the shared `layouts` map, so it is for use under the mutex, as in stats.
Layout* Engine::Impl::layout_for(const std::string& hash, const lt::torrent_handle& h) {
  if (auto it = layouts.find(hash); it != layouts.end()) return &it->second;
  const auto ti = h.torrent_file();
  if (!ti) return nullptr;
  auto& layout = layouts.emplace(hash, layout_of(*ti, std::nullopt)).first->second;
  // The engine's present priorities replace whatever layout_of set, as it was given no selection.
  layout.priorities = h.get_file_priorities();
  revise(layout);
  return &layout;
}

// A name from `roots` goes into the answer whether or not there is metadata; without metadata it
// is applied to an empty layout. With neither, the result is empty, which stats takes as no place
// yet.
std::string Engine::Impl::root_of(const std::string& hash, const lt::torrent_handle& h) {
  const auto given = roots.find(hash);
  const std::string name = given != roots.end() ? given->second : std::string();
  if (const auto* layout = layout_for(hash, h)) return root_name(*layout, name);
  return name.empty() ? std::string() : root_name(Layout{}, name);
}

Engine::Engine(std::unique_ptr<Impl> i) : impl(std::move(i)) {}

Engine::~Engine() {
  if (impl && impl->session) close();
}

// Gives null, with `error` set, only when the session cannot start. Trouble with the state folder
// does not stop it, and a state file that is absent or cannot be read means default parameters.
std::shared_ptr<Engine> Engine::create(const SessionOptions& options, TorrentTimes times, std::string& error) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->times = times;
  std::error_code fs_error;
  std::filesystem::create_directories(options.state_dir, fs_error);

  // Previews of earlier versions laid their torrents out in this folder; none does now.
  std::filesystem::remove_all(options.state_dir / "probe", fs_error);

  lt::session_params params;
  if (const auto saved = read_whole(options.state_dir / std::string(kStateFile))) {
    try {
      params = lt::read_session_params({saved->data(), static_cast<std::ptrdiff_t>(saved->size())});
    } catch (const std::exception& e) {
      logger()->warn("ignoring the saved torrent session state: {}", e.what());
      // Starts again from defaults, so that nothing of a bad state is carried on.
      params = lt::session_params{};
    }
  }
  // Set after the saved state is read, since that assignment replaces `params` whole. The same
  // holds for the settings below, which are laid over the saved ones. The disk comes from the
  // gate, so that fetch_metadata can later have the gate hold a preview's storage.
  params.disk_io_constructor = [gate = impl->gate](lt::io_context& ios, const lt::settings_interface& settings,
                                                   lt::counters& counters) {
    return gate->make_disk(ios, settings, counters);
  };
  apply_session_settings(params.settings, options, times);
  try {
    impl->session = std::make_unique<lt::session>(std::move(params));
  } catch (const std::exception& e) {
    logger()->error("cannot start the torrent session: {}", e.what());
    error = "start torrent session";
    return nullptr;
  }
  impl->session->set_peer_class_filter(peer_class_filter());

  impl->restore_saved();
  logger()->info("torrent session started{}", options.local_only ? " (loopback only)" : "");
  return std::shared_ptr<Engine>(new Engine(std::move(impl)));
}

// The engine runs `wake` on a thread of its own when an alert enters an empty queue, and not again
// until the alerts are taken. It should only wake the loop that takes them, and not block.
void Engine::set_wake(std::function<void()> wake) { impl->session->set_alert_notify(std::move(wake)); }

std::uint64_t Engine::watch(std::string_view info_hash, std::function<void()> changed) {
  // Calls that use the session hold `alive` shared and then test the session, while close takes it
  // exclusively, so the session cannot end in the middle of a call. Where both are needed, `alive`
  // is taken before `mutex`; keep that order, or two threads can wait for each other.
  std::shared_lock live(impl->alive);
  // An answer of 0 means that nothing is watched: the session has stopped or does not have the
  // torrent.
  if (!impl->session) return 0;
  const auto h = impl->find(info_hash);
  if (!h.is_valid()) return 0;
  std::lock_guard lock(impl->mutex);
  const auto id = impl->next_watch++;
  impl->watches.emplace(id, Impl::Watch{h, std::move(changed)});
  return id;
}

void Engine::unwatch(std::uint64_t id) {
  // Touches no session, so `alive` is not needed and the call still works after close. An unknown
  // id does nothing.
  std::lock_guard lock(impl->mutex);
  impl->watches.erase(id);
}

std::optional<TorrentSnapshot> Engine::stats(std::string_view info_hash, std::uint64_t files_known) {
  std::shared_lock live(impl->alive);
  if (!impl->session) return std::nullopt;
  const auto h = impl->find(info_hash);
  if (!h.is_valid()) return std::nullopt;
  // The status waits for the engine's thread, so it is asked for before the mutex is taken, to
  // keep other callers from waiting along.
  const auto st = h.status(lt::torrent_handle::query_name | lt::torrent_handle::query_save_path);
  TorrentSnapshot s;
  std::lock_guard lock(impl->mutex);
  const auto hash = impl->key(h);
  // Known once it has a place: a magnet waiting for its metadata has none yet.
  if (!impl->destinations.contains(hash))
    if (const auto root = impl->root_of(hash, h); !root.empty())
      s.files_at = (std::filesystem::path(st.save_path) / root).string();
  if (st.has_metadata) {
    if (const auto* layout = impl->layout_for(hash, h)) {
      s.files_revision = layout->revision;
      // The file list is copied only when the caller's revision is out of date: one who holds
      // revision 3 gets no list until the layout has another number. kWithoutFiles asks for no
      // list at all.
      if (files_known != kWithoutFiles && files_known != layout->revision) {
        const auto& prio = layout->priorities;
        // A file with no entry in the priorities counts as selected; only an explicit
        // dont_download deselects it.
        s.files = layout->info.files;
        for (auto& f : s.files)
          f.selected = f.index >= prio.size() || prio[f.index] != lt::dont_download;
      }
      if (!layout->info.name.empty()) s.name = layout->info.name;
    }
  }
  // The first match decides. A refusal outranks everything, a resume under way hides older errors,
  // and the engine's own error comes before a recorded write failure.
  if (const auto r = impl->refused.find(hash); r != impl->refused.end()) {
    s.error = r->second.text;
    s.error_code = r->second.code;
  } else if (impl->resuming.contains(hash)) {
    // Asked to go on: what stops it now is old news.
  } else if (st.errc) {
    s.error = st.errc.message();
  } else if (const auto w = impl->write_failures.find(hash); w != impl->write_failures.end() && w->second.reason) {
    s.error = *w->second.reason;
  }
  // The engine's numbers are signed. Unclamped, a -1 would turn into 18446744073709551615 here.
  s.total = static_cast<std::uint64_t>(std::max<std::int64_t>(st.total_wanted, 0));
  s.progress = static_cast<std::uint64_t>(std::max<std::int64_t>(st.total_wanted_done, 0));
  s.uploaded = static_cast<std::uint64_t>(std::max<std::int64_t>(st.all_time_upload, 0));
  s.download_speed = static_cast<std::uint64_t>(std::max(st.download_payload_rate, 0));
  s.upload_speed = static_cast<std::uint64_t>(std::max(st.upload_payload_rate, 0));
  s.peers = static_cast<std::uint32_t>(std::max(st.num_peers, 0));
  s.finished = st.is_finished;
  s.has_metadata = st.has_metadata;
  s.paused = static_cast<bool>(st.flags & lt::torrent_flags::paused);
  return s;
}

void Engine::pause(std::string_view info_hash) {
  std::shared_lock live(impl->alive);
  if (!impl->session) return;
  const auto h = impl->find(info_hash);
  if (!h.is_valid()) return;
  {
    std::lock_guard lock(impl->mutex);
    impl->resuming.erase(impl->key(h));  // it stays stopped
  }
  // Must go before the pause: the engine's queue may start an auto-managed torrent again by
  // itself.
  h.unset_flags(lt::torrent_flags::auto_managed);
  h.pause();
  // After the writes under way: a saved state older than the files is checked at the next start.
  h.save_resume_data(lt::torrent_handle::flush_disk_cache | lt::torrent_handle::save_info_dict);
}

void Engine::resume_if_paused(std::string_view info_hash) {
  std::shared_lock live(impl->alive);
  if (!impl->session) return;
  const auto h = impl->find(info_hash);
  if (!h.is_valid()) return;
  // Under the lock, so that apply_metadata's verdict cannot come in between.
  std::lock_guard lock(impl->mutex);
  const auto hash = impl->key(h);
  // A refused torrent stays paused (a retry of its record must not set it going again); a
  // magnet whose names are not checked yet stays in upload mode.
  if (impl->refused.contains(hash)) return;
  // A torrent stopped by the disk (or by any error of the engine's: a failed read or hash) tries
  // again, once what was under way on its disk when it stopped has ended.
  const auto w = impl->write_failures.find(hash);
  // An entry without a reason is no failure: go_on leaves such entries behind.
  const bool failed_write = w != impl->write_failures.end() && w->second.reason;
  if (!impl->unchecked.contains(hash) && (failed_write || h.status(lt::status_flags_t{}).errc)) {
    // Only the first call asks for the flush; more calls while the hash is in `resuming` do
    // nothing. go_on is not called here, because the disk is still busy.
    if (impl->resuming.insert(hash).second) h.flush_cache();
    return;
  }
  impl->go_on(h, hash);
}

// Ends the wait in `resuming` and sets the torrent going. The failure entry is kept but loses its
// reason and takes the present time, so stats shows no error from it.
void Engine::Impl::go_on(const lt::torrent_handle& h, const std::string& hash) {
  resuming.erase(hash);
  if (const auto w = write_failures.find(hash); w != write_failures.end())
    w->second = {std::nullopt, lt::clock_type::now()};
  h.clear_error();
  // Both branches end auto-management, so the engine's queue does not pause the torrent again. An
  // unchecked one keeps upload mode and so asks peers for no pieces.
  if (unchecked.contains(hash)) h.unset_flags(lt::torrent_flags::auto_managed);
  else h.unset_flags(lt::torrent_flags::auto_managed | lt::torrent_flags::upload_mode);
  if (h.flags() & lt::torrent_flags::paused) h.resume();
}

// `done` runs at once when there is nothing to remove; otherwise it waits in `delete_waiters`.
void Engine::remove(std::string_view info_hash, bool delete_files, std::function<void()> done) {
  std::shared_lock live(impl->alive);
  const auto h = impl->session ? impl->find(info_hash) : lt::torrent_handle{};
  if (!h.is_valid()) {
    // Released first, so that `done` may call the engine again, even close, which would otherwise
    // wait for this very lock.
    live.unlock();
    done();
    return;
  }
  {
    std::lock_guard lock(impl->mutex);
    const auto hash = impl->key(h);
    // A refused torrent, or one whose names are not checked yet, made nothing on disk: what its
    // own names would delete is not its.
    if (impl->refused.contains(hash) || impl->unchecked.contains(hash)) delete_files = false;
    std::vector<std::filesystem::path> part_files;
    // The engine keeps pieces of unselected files in a hidden ".parts" file, which it deletes with
    // the files but leaves behind when they stay. The paths are worked out now, while the handle
    // still knows its place and hashes.
    if (!delete_files) {
      const std::filesystem::path at = impl->place_of(hash, h);
      for (const auto& name : names_of(h.info_hashes())) part_files.push_back(at / ("." + name + ".parts"));
    }
    impl->delete_waiters.push_back({hash, delete_files, std::move(part_files), std::move(done)});
  }
  // Comes after the waiter is queued, so that the engine's answer cannot arrive before there is a
  // waiter for it.
  impl->session->remove_torrent(h, delete_files ? lt::session::delete_files : lt::remove_flags_t{});
}

// Returns an id for cancel_fetch while the answer is awaited, or 0 when `done` has already run, be
// it with an error or with metadata the session had.
std::uint64_t Engine::fetch_metadata(const std::string& magnet, std::function<void(InfoResult)> done) {
  std::shared_lock live(impl->alive);
  if (!impl->session) {
    live.unlock();
    done(InfoResult{std::nullopt, error_sentence(TorrentError::session_stopped), TorrentError::session_stopped});
    return 0;
  }
  lt::add_torrent_params atp;
  lt::error_code ec;
  lt::parse_magnet_uri(magnet, atp, ec);
  if (ec) {
    done(InfoResult{std::nullopt, ec.message()});
    return 0;
  }
  const auto hash = hash_hex(atp.info_hashes.get_best());
  std::unique_lock lock(impl->mutex);
  const auto id = impl->next_fetch++;
  if (const auto h = impl->find(hash); h.is_valid()) {
    if (h.torrent_file()) {
      // Already in the session: its preview with the current selection.
      lock.unlock();
      live.unlock();
      const auto snap = stats(hash);
      TorrentInfo info;
      info.infoHash = hash;
      if (snap) {
        info.name = snap->name.value_or("");
        info.files = snap->files;
        // Adds up all files, selected or not, unlike the snapshot's total, which counts wanted
        // bytes only.
        for (const auto& f : info.files) info.total += f.size;
      }
      done(InfoResult{info, {}});
      return 0;
    }
    // The torrent is there but still lacks metadata, so this fetch waits along with it. It is
    // filed under the torrent's recorded key, which may differ from the magnet's hash.
    impl->fetches[id] = {impl->key(h), std::move(done)};
    return id;
  }
  // Its storage is held for good: a preview lays nothing out, here or anywhere.
  atp.save_path = (impl->options.state_dir / "probe").string();
  // Added paused and outside the queue, so that it does not start before the gate holds it. Upload
  // mode keeps it from asking for pieces, and a duplicate is an error, so an existing torrent is
  // never taken for a preview.
  atp.flags &= ~lt::torrent_flags::auto_managed;
  atp.flags |= lt::torrent_flags::paused | lt::torrent_flags::upload_mode | lt::torrent_flags::duplicate_is_error;
  for (const auto& t : impl->options.extra_trackers) atp.trackers.push_back(t);
  const auto probe = impl->session->add_torrent(std::move(atp), ec);
  if (ec) {
    lock.unlock();
    live.unlock();
    done(InfoResult{std::nullopt, ec.message()});
    return 0;
  }
  // Must come before resume, or the engine could open the preview's storage first.
  impl->gate->hold(probe);
  probe.resume();
  impl->keys[probe] = hash;
  impl->probes.insert(hash);
  impl->fetches[id] = {hash, std::move(done)};
  return id;
}

// Taking `done` out of the map under the mutex makes sure it runs once. An id that is unknown or
// already answered does nothing.
void Engine::cancel_fetch(std::uint64_t id) {
  std::function<void(InfoResult)> done;
  {
    std::shared_lock live(impl->alive);
    std::lock_guard lock(impl->mutex);
    const auto it = impl->fetches.find(id);
    if (it == impl->fetches.end()) return;
    const auto hash = it->second.hash;
    done = std::move(it->second.done);
    impl->fetches.erase(it);
    // Fetches of one hash share one preview: with two waiting, the first cancel leaves it and the
    // second removes it. A hash that is not in `probes` is a real torrent and stays.
    const bool others = std::any_of(impl->fetches.begin(), impl->fetches.end(),
                                    [&](const auto& f) { return f.second.hash == hash; });
    if (!others && impl->probes.contains(hash) && impl->session) {
      impl->probes.erase(hash);
      if (const auto h = impl->find(hash); h.is_valid()) {
        impl->leaving_probes.insert(hash);
        impl->session->remove_torrent(h);
      }
    }
  }
  // Runs with both locks released, and gives the timeout as its reason whatever led to the cancel.
  done(InfoResult{std::nullopt, error_sentence(TorrentError::metadata_timeout), TorrentError::metadata_timeout});
}

InfoResult Engine::info_for_bytes(std::string_view bytes) {
  std::shared_lock live(impl->alive);
  if (!impl->session)
    return {std::nullopt, error_sentence(TorrentError::session_stopped), TorrentError::session_stopped};
  auto result = parse_torrent_file(bytes);
  if (!result.info) return result;
  // For a torrent the session already has, the ticks show its present selection instead of what
  // the parser gave.
  if (const auto h = impl->find(result.info->infoHash); h.is_valid()) {
    const auto prio = h.get_file_priorities();
    for (auto& f : result.info->files) f.selected = f.index >= prio.size() || prio[f.index] != lt::dont_download;
  }
  return result;
}

void Engine::set_limits(std::uint64_t download, std::uint64_t upload) {
  std::shared_lock live(impl->alive);
  if (!impl->session) return;
  lt::settings_pack pack;
  // The pack carries just these two values, and the engine leaves settings that a pack does not
  // name as they are.
  pack.set_int(lt::settings_pack::download_rate_limit, engine_rate_limit(download));
  pack.set_int(lt::settings_pack::upload_rate_limit, engine_rate_limit(upload));
  impl->session->apply_settings(std::move(pack));
}

void Engine::set_proxy(const TorrentProxy& proxy) {
  std::shared_lock live(impl->alive);
  if (!impl->session) return;
  SessionOptions options;
  {
    std::lock_guard lock(impl->mutex);
    if (impl->options.proxy == proxy) return;
    impl->options.proxy = proxy;
    // A copy, so that the settings are built and applied without holding the mutex. Setting the
    // same proxy again has already returned above.
    options = impl->options;
  }
  lt::settings_pack pack;
  apply_proxy_settings(pack, options);
  impl->session->apply_settings(std::move(pack));
  logger()->info("torrent session proxy {}", proxy.kind == TorrentProxy::Kind::none ? "off" : "changed");
}

void Engine::checkpoint() {
  std::shared_lock live(impl->alive);
  if (!impl->session) return;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(impl->mutex);
    if (now - impl->last_checkpoint < impl->times.resume_save_interval) return;
    // Set in the same locked step as the test, so that two callers at once cannot both go on. With
    // an interval of 30 s, a call 10 s after the last checkpoint returns at once.
    impl->last_checkpoint = now;
  }
  for (const auto& h : impl->session->get_torrents())
    if (h.need_save_resume_data())
      h.save_resume_data(lt::torrent_handle::save_info_dict | lt::torrent_handle::only_if_modified);
}

void Engine::save_all(std::function<void()> done) {
  std::shared_lock live(impl->alive);
  if (!impl->session) {
    live.unlock();
    done();
    return;
  }
  // Stops the transfers first, so that the states saved below do not fall behind again.
  impl->session->pause();
  // Held until the count is raised, so that an answer handled under this mutex cannot be counted
  // before its request is.
  std::unique_lock lock(impl->mutex);
  int asked = 0;
  for (const auto& h : impl->session->get_torrents()) {
    if (!h.torrent_file() && !h.is_valid()) continue;
    // Previews are not kept from one run to the next.
    if (impl->probes.contains(impl->key(h))) continue;
    h.save_resume_data(lt::torrent_handle::flush_disk_cache | lt::torrent_handle::save_info_dict);
    ++asked;
  }
  // Added, not set, since an earlier save_all may still be waiting: 3 outstanding and 2 asked now
  // make 5. The branch below is therefore taken only if nothing at all is awaited.
  impl->outstanding_saves += asked;
  if (impl->outstanding_saves == 0) {
    impl->write_state();
    lock.unlock();
    live.unlock();
    done();
    return;
  }
  impl->save_waiters.push_back(std::move(done));
}

// The exclusive lock waits for calls in progress; later ones find no session and return. A second
// close does nothing. Torrent states are not saved here, so save_all has to come first.
void Engine::close() {
  std::unique_lock closing(impl->alive);
  if (!impl->session) return;
  // Keeps the engine from waking its owner while it shuts down.
  impl->session->set_alert_notify([] {});
  {
    // With the proxy held, the reset returns without waiting. The wait for the engine's shutdown
    // comes when `proxy` ends with this block, so the log line below is written after it.
    auto proxy = impl->session->abort();
    impl->session.reset();
  }
  logger()->info("torrent session stopped");
}

}  // namespace velloran::torrent
