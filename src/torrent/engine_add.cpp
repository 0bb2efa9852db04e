// The add of a torrent to the session: from .torrent bytes, whose names are checked and laid out
// before the engine sees them; from a magnet link, held until its metadata has come; or the
// torrent the session already holds, by its hash.
#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <thread>

#include <libtorrent/error_code.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "safe_path/unique_path.h"
#include "torrent/engine_private.h"

namespace velloran::torrent {
namespace {

// A torrent's folder (or its one file) in its save path; empty while its name is not known.
std::string joined(const std::string& save_path, const std::string& root) {
  return root.empty() ? std::string() : (std::filesystem::path(save_path) / root).string();
}

}  // namespace

std::string choose_root(const Layout& layout, const std::string& given, const std::filesystem::path& place,
                        const std::vector<std::filesystem::path>& reserved) {
  bool check_free = false;
  const auto root = placed_root(layout, given, check_free);
  if (!check_free) return root;
  const auto free = unique_target_path(place, root, [&](const std::filesystem::path& candidate) {
    return std::find(reserved.begin(), reserved.end(), candidate) != reserved.end();
  });
  return free.filename().string();
}

std::string Engine::Impl::place_of(const std::string& hash, const lt::torrent_handle& h) const {
  if (const auto d = destinations.find(hash); d != destinations.end()) return d->second.string();
  return h.status(lt::torrent_handle::query_save_path).save_path;
}

AddOutcome Engine::add(const AddSpec& spec) {
  std::shared_lock live(impl->alive);
  if (!impl->session)
    return {AddOutcome::Kind::failed, {}, {}, error_sentence(TorrentError::session_stopped), TorrentError::session_stopped};
  lt::add_torrent_params atp;
  lt::error_code ec;
  std::optional<Layout> layout;
  // The name its files lie under in the save path: known here for .torrent bytes.
  std::string root;
  // What a magnet link names besides its hash: given again to a torrent the session holds.
  std::vector<std::string> link_trackers;
  std::vector<lt::tcp::endpoint> link_peers;
  if (spec.bytes.empty() && spec.magnet.empty()) {
    const auto h = impl->find(spec.info_hash);
    if (!h.is_valid()) return {AddOutcome::Kind::failed, {}, {}, "the torrent is no longer in the session"};
    std::lock_guard lock(impl->mutex);
    const auto hash = impl->key(h);
    const auto save_path = impl->place_of(hash, h);
    return {AddOutcome::Kind::already_present, hash, save_path, {}, TorrentError::other, joined(save_path, impl->root_of(hash, h))};
  }
  if (!spec.bytes.empty()) {
    auto parsed = parse_bytes(spec.bytes);
    if (!parsed.error.empty()) return {AddOutcome::Kind::failed, {}, {}, parsed.error, parsed.error_code};
    layout = std::move(parsed.layout);
    atp.ti = std::move(parsed.ti);
    if (spec.selection) {
      for (const auto i : *spec.selection)
        if (!is_saved(*layout, i)) return {AddOutcome::Kind::failed, {}, {}, no_such_file(i), TorrentError::no_such_file};
      if (!selects_something(*layout, *spec.selection))
        return {AddOutcome::Kind::failed, {}, {}, error_sentence(TorrentError::nothing_selected),
                TorrentError::nothing_selected};
    }
    root = choose_root(*layout, spec.name, spec.save_path, spec.reserved);
    describe_files(*layout, spec.selection, root, atp);
  } else {
    lt::parse_magnet_uri(spec.magnet, atp, ec);
    if (ec) return {AddOutcome::Kind::failed, {}, {}, ec.message()};
    link_trackers = atp.trackers;
    link_peers = atp.peers;
    if (spec.selection && spec.selection->empty())
      return {AddOutcome::Kind::failed, {}, {}, error_sentence(TorrentError::nothing_selected),
              TorrentError::nothing_selected};
    // Nothing is written before the metadata's names have been checked (apply_metadata).
    atp.flags |= lt::torrent_flags::upload_mode;
  }
  const bool is_private = layout && layout->is_private;
  if (!is_private)
    for (const auto& t : impl->options.extra_trackers) atp.trackers.push_back(t);
  atp.save_path = spec.save_path.string();
  const bool magnet = !atp.ti;
  if (impl->options.peer_limit > 0)
    atp.max_connections = static_cast<int>(std::min<std::uint32_t>(impl->options.peer_limit, INT_MAX));
  atp.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  atp.flags |= lt::torrent_flags::duplicate_is_error;
  // A magnet reaches no peer (so gets no metadata) before its storage is held.
  if (magnet) atp.flags |= lt::torrent_flags::paused;
  auto hash = hash_hex(atp.ti ? atp.ti->info_hashes().get_best() : atp.info_hashes.get_best());
  // It waits for its metadata in a folder of its own; its files go to the save path once a free
  // place for them is chosen there (apply_metadata).
  if (magnet) atp.save_path = impl->waiting_dir(hash).string();

  std::unique_lock lock(impl->mutex);
  // The session may hold this torrent under its other hash (a hybrid added by the magnet of its
  // version-1 hash, then by its .torrent): it keeps the key it has.
  if (const auto present = impl->find(hash); present.is_valid()) hash = impl->key(present);
  // A probe of this torrent that is being removed: the add waits until it has gone.
  for (int i = 0; i < 150 && impl->leaving_probes.contains(hash) && impl->find(hash).is_valid(); ++i) {
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lock.lock();
  }
  // A probe of the same torrent is running: it becomes this download.
  if (impl->probes.contains(hash)) {
    if (auto h = impl->find(hash); h.is_valid()) {
      impl->probes.erase(hash);
      // Stays in upload mode until apply_metadata has checked the names.
      impl->unchecked.insert(hash);
      h.unset_flags(lt::torrent_flags::auto_managed);
      // It waits for its metadata in its own folder, as a magnet added here would.
      h.move_storage(impl->waiting_dir(hash).string());
      impl->destinations[hash] = spec.save_path;
      impl->reserved_at_destination[hash] = spec.reserved;
      if (!spec.name.empty()) impl->roots[hash] = spec.name;
      if (spec.selection) {
        if (auto* l = impl->layout_for(hash, h)) {
          impl->prioritize(h, *l, priorities_for(*l, *spec.selection));
        } else {
          impl->pending_selection[hash] = *spec.selection;
        }
      }
      h.resume();
      return {AddOutcome::Kind::added, hash, spec.save_path.string(), {}, TorrentError::other,
              joined(spec.save_path.string(), impl->root_of(hash, h))};
    }
  }
  auto h = impl->session->add_torrent(std::move(atp), ec);
  if (ec == lt::errors::duplicate_torrent) {
    const auto existing = impl->find(hash);
    if (!existing.is_valid()) return {AddOutcome::Kind::failed, {}, {}, ec.message()};
    // A magnet restored from its saved state still waits for its metadata: the record's
    // selection (kept with the record, not by the engine) is applied when it comes.
    if (spec.selection && impl->unchecked.contains(hash)) impl->pending_selection[hash] = *spec.selection;
    // A torrent restored from its saved state may know no peer of its link (a saved state can
    // hold none) nor all its trackers: the link's are given again, or it may find no source.
    for (const auto& url : link_trackers) existing.add_tracker(lt::announce_entry(url));
    for (const auto& peer : link_peers) existing.connect_peer(peer);
    // A magnet restored while it waits learns the downloads' promises of this run, and the
    // record's own name when it has one by now (its files may lie there from before the restart).
    if (impl->destinations.contains(hash)) {
      impl->reserved_at_destination[hash] = spec.reserved;
      if (!spec.name.empty()) impl->roots[hash] = spec.name;
    }
    const auto save_path = impl->place_of(hash, existing);
    return {AddOutcome::Kind::already_present, hash, save_path, {}, TorrentError::other, joined(save_path, impl->root_of(hash, existing))};
  }
  if (ec) return {AddOutcome::Kind::failed, {}, {}, ec.message()};
  impl->keys[h] = hash;
  if (!root.empty()) impl->roots[hash] = root;
  else if (!spec.name.empty()) impl->roots[hash] = spec.name;
  if (magnet) {
    impl->destinations[hash] = spec.save_path;
    impl->reserved_at_destination[hash] = spec.reserved;
  }
  if (layout) {
    layout->priorities = saved_priorities(*layout, spec.selection);
    impl->revise(*layout);
    impl->layouts[hash] = std::move(*layout);
  } else {
    impl->unchecked.insert(hash);
    if (spec.selection) impl->pending_selection[hash] = *spec.selection;
  }
  if (magnet) {
    impl->gate->hold(h);
    h.resume();
  }
  return {AddOutcome::Kind::added, hash, spec.save_path.string(), {}, TorrentError::other, joined(spec.save_path.string(), impl->root_of(hash, h))};
}

}  // namespace velloran::torrent
