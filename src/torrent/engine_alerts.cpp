// The alert loop: what the engine tells of its torrents (metadata come, finished, failed writes,
// saved resume data, removals) turned into our maps' changes and the completions they were
// waited for by.
#include <algorithm>
#include <filesystem>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/torrent_info.hpp>

#include "log/log.h"
#include "store/write_atomic.h"
#include "torrent/engine_private.h"
#include "torrent/torrent_log.h"

namespace velloran::torrent {
namespace {

using torrent_log::logger;

}  // namespace

void Engine::handle_alerts() {
  std::shared_lock live(impl->alive);
  if (!impl->session) return;
  std::vector<lt::alert*> alerts;
  impl->session->pop_alerts(&alerts);
  std::vector<std::function<void()>> later;
  std::vector<std::pair<std::filesystem::path, std::vector<char>>> writes;
  std::vector<std::filesystem::path> removals, part_files;
  {
    std::lock_guard lock(impl->mutex);
    for (lt::alert* a : alerts) {
      if (auto* m = lt::alert_cast<lt::metadata_received_alert>(a)) {
        impl->apply_metadata(m->handle, later);
      } else if (auto* fin = lt::alert_cast<lt::torrent_finished_alert>(a)) {
        impl->changed(fin->handle, later);
      } else if (auto* cf = lt::alert_cast<lt::cache_flushed_alert>(a)) {
        // Everything the disk had of a torrent asked to go on has ended (resume_if_paused).
        if (cf->handle.is_valid()) {
          const auto hash = impl->key(cf->handle);
          if (impl->resuming.contains(hash)) impl->go_on(cf->handle, hash);
        }
      } else if (auto* fe = lt::alert_cast<lt::file_error_alert>(a)) {
        // Stopped with the system's reason, as a failed read or hash stops it; its job's retry
        // resumes it, and the engine asks again for the blocks it could not write.
        if (fe->handle.is_valid()) {
          const auto hash = impl->key(fe->handle);
          if (!impl->refused.contains(hash) && !impl->probes.contains(hash)) {
            auto& failure = impl->write_failures[hash];
            if (!failure.reason && fe->timestamp() >= failure.resumed) {
              logger()->warn("torrent {}: {}", hash, fe->message());
              failure.reason = fe->error.message();
              fe->handle.pause();
            }
          }
        }
        impl->changed(fe->handle, later);
      } else if (auto* moved = lt::alert_cast<lt::storage_moved_alert>(a)) {
        if (moved->handle.is_valid()) impl->moving.erase(impl->key(moved->handle));
      } else if (auto* stuck = lt::alert_cast<lt::storage_moved_failed_alert>(a)) {
        if (stuck->handle.is_valid()) {
          const auto hash = impl->key(stuck->handle);
          logger()->warn("torrent {}: cannot move it to its place: {}", hash, stuck->error.message());
          impl->moving.erase(hash);
        }
      } else if (auto* r = lt::alert_cast<lt::save_resume_data_alert>(a)) {
        const auto hash = impl->key(r->handle);
        if (!impl->probes.contains(hash) && r->handle.is_valid())
          writes.emplace_back(impl->resume_path(hash), impl->resume_bytes(r->params, hash));
        impl->finish_save(later);
      } else if (lt::alert_cast<lt::save_resume_data_failed_alert>(a)) {
        impl->finish_save(later);
      } else if (auto* rm = lt::alert_cast<lt::torrent_removed_alert>(a)) {
        const auto known = impl->keys.find(rm->handle);
        const auto hash = known != impl->keys.end() ? known->second : hash_hex(rm->info_hashes.get_best());
        if (known != impl->keys.end()) impl->keys.erase(known);
        impl->leaving_probes.erase(hash);
        impl->resuming.erase(hash);
        // Earlier versions kept a hybrid torrent's saved state under either of its hashes.
        removals.push_back(impl->resume_path(hash));
        for (const auto& name : names_of(rm->info_hashes))
          if (name != hash) removals.push_back(impl->resume_path(name));
        impl->layouts.erase(hash);
        impl->roots.erase(hash);
        if (impl->destinations.erase(hash) > 0) {
          std::error_code ec;
          std::filesystem::remove_all(impl->waiting_dir(hash), ec);
        }
        impl->reserved_at_destination.erase(hash);
        impl->moving.erase(hash);
        impl->refused.erase(hash);
        impl->write_failures.erase(hash);
        impl->unchecked.erase(hash);
        impl->pending_selection.erase(hash);
        std::erase_if(impl->delete_waiters, [&](Impl::DeleteWaiter& w) {
          if (w.hash != hash || w.files) return false;
          for (auto& part : w.part_files) part_files.push_back(std::move(part));
          later.push_back(std::move(w.done));
          return true;
        });
      } else if (auto* d = lt::alert_cast<lt::torrent_deleted_alert>(a)) {
        std::erase_if(impl->delete_waiters, [&](Impl::DeleteWaiter& w) {
          if (!names(d->info_hashes, w.hash)) return false;
          later.push_back(std::move(w.done));
          return true;
        });
      } else if (auto* f = lt::alert_cast<lt::torrent_delete_failed_alert>(a)) {
        logger()->warn("torrent {}: deleting its files failed: {}", hash_hex(f->info_hashes.get_best()),
                       f->error.message());
        std::erase_if(impl->delete_waiters, [&](Impl::DeleteWaiter& w) {
          if (!names(f->info_hashes, w.hash)) return false;
          later.push_back(std::move(w.done));
          return true;
        });
      } else if (auto* e = lt::alert_cast<lt::torrent_error_alert>(a)) {
        logger()->warn("torrent error: {}", e->message());
        impl->changed(e->handle, later);
        // A probe that fails ends its fetches with the engine's text.
        if (e->handle.is_valid()) {
          const auto hash = impl->key(e->handle);
          for (auto it = impl->fetches.begin(); it != impl->fetches.end();) {
            if (it->second.hash != hash) {
              ++it;
              continue;
            }
            later.push_back([done = std::move(it->second.done), text = e->error.message()] {
              done(InfoResult{std::nullopt, text});
            });
            it = impl->fetches.erase(it);
          }
        }
      }
    }
  }
  alerts.clear();
  live.unlock();
  for (const auto& [path, buf] : writes) {
    const auto error = write_atomic(path, std::string_view(buf.data(), buf.size()));
    if (!error.ok()) logger()->warn("cannot save torrent resume data: {}", error.message);
  }
  for (const auto& path : removals) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    std::filesystem::remove(side_file_path(path, "bak"), ec);
  }
  for (const auto& path : part_files) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  for (auto& fn : later) fn();
}

void Engine::Impl::apply_metadata(const lt::torrent_handle& h, std::vector<std::function<void()>>& later) {
  const auto ti = h.torrent_file();
  if (!ti) return;
  const auto hash = key(h);
  Layout layout = layout_of(*ti, std::nullopt);
  for (auto it = fetches.begin(); it != fetches.end();) {
    if (it->second.hash != hash) {
      ++it;
      continue;
    }
    InfoResult result = layout.error.empty() ? InfoResult{layout.info, {}}
                                             : InfoResult{std::nullopt, layout.error, layout.error_code};
    later.push_back([done = std::move(it->second.done), result] { done(result); });
    it = fetches.erase(it);
  }
  if (probes.contains(hash)) {
    probes.erase(hash);
    leaving_probes.insert(hash);
    session->remove_torrent(h);
    return;
  }
  const bool held = unchecked.erase(hash) > 0;
  if (!layout.error.empty()) {
    refused[hash] = {layout.error_code, layout.error};
    h.pause();
    return;
  }
  const auto given = roots.find(hash);
  const auto destination = destinations.find(hash);
  std::string root;
  if (destination != destinations.end()) {
    // Its place is chosen now that its names are known, and checked free; its files are named
    // in its own folder, where nothing lies, and then moved (none yet) to that place: no rename
    // or look of the engine's ever reaches a file it finds at the torrent's own name.
    const auto reserved = reserved_at_destination.find(hash);
    root = choose_root(layout, given != roots.end() ? given->second : std::string(), destination->second,
                       reserved != reserved_at_destination.end() ? reserved->second : std::vector<std::filesystem::path>{});
    roots[hash] = root;
  } else {
    root = root_name(layout, given != roots.end() ? given->second : std::string());
  }
  for (const auto& [index, path] : layout.disk_paths)
    if (const auto placed = path_on_disk(layout, root, index); ti->files().file_path(index) != placed)
      h.rename_file(index, placed);
  if (destination != destinations.end()) {
    // Asked after the renames and before the storage is let go: the engine runs them in order.
    h.move_storage(destination->second.string(), lt::move_flags_t::dont_replace);
    moving[hash] = destination->second;
    destinations.erase(destination);
    reserved_at_destination.erase(hash);
  }
  bool accepted = true;
  std::optional<std::vector<std::uint64_t>> selection;
  if (const auto sel = pending_selection.find(hash); sel != pending_selection.end()) {
    const auto unknown = std::find_if(sel->second.begin(), sel->second.end(),
                                      [&](std::uint64_t i) { return !is_saved(layout, i); });
    if (unknown != sel->second.end()) {
      refused[hash] = {TorrentError::no_such_file, no_such_file(*unknown)};
      h.pause();
      accepted = false;
    } else if (!selects_something(layout, sel->second)) {
      refused[hash] = {TorrentError::nothing_selected, error_sentence(TorrentError::nothing_selected)};
      h.pause();
      accepted = false;
    }
    selection = std::move(sel->second);
    pending_selection.erase(sel);
  }
  // Names and selection are in place before the storage makes anything and before the first
  // byte is written; a refused torrent's storage makes nothing.
  if (accepted) {
    prioritize(h, layout, saved_priorities(layout, selection));
    gate->release(h);
  }
  if (held && accepted) h.unset_flags(lt::torrent_flags::upload_mode);
  if (layout.is_private && !options.extra_trackers.empty()) {
    std::vector<lt::announce_entry> own;
    for (const auto& t : h.trackers())
      if (std::find(options.extra_trackers.begin(), options.extra_trackers.end(), t.url) == options.extra_trackers.end())
        own.push_back(t);
    h.replace_trackers(own);
  }
  if (!accepted) revise(layout);
  layouts[hash] = std::move(layout);
}

void Engine::Impl::finish_save(std::vector<std::function<void()>>& later) {
  if (outstanding_saves > 0 && --outstanding_saves > 0) return;
  if (save_waiters.empty()) return;
  write_state();
  for (auto& w : save_waiters) later.push_back(std::move(w));
  save_waiters.clear();
}

}  // namespace velloran::torrent
