// The engine's saved state: the resume files of its torrents, and what a restore of them takes
// from this start.
#include <algorithm>
#include <climits>

#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/write_resume_data.hpp>

#include "log/log.h"
#include "platform/file_ops.h"
#include "store/write_atomic.h"
#include "torrent/engine_private.h"
#include "torrent/torrent_log.h"

namespace velloran::torrent {
namespace {

using torrent_log::logger;

// Our own key in a torrent's resume data (the engine reads past keys it does not know): the
// declared encoding of its names, so that a restart names its files as the add did.
constexpr std::string_view kEncodingKey = "velloran-encoding";
// And the name its add gave its own folder (or its one file), which a magnet still without its
// metadata needs to lay its files out where its record expects them.
constexpr std::string_view kRootKey = "velloran-root";
// And, while a magnet waits for its metadata in its own folder, the folder its files go to.
constexpr std::string_view kPlaceKey = "velloran-place";

// True when a file of the torrent was written after its saved state was (a crash or a kill
// after the last checkpoint): the pieces it lists are not all those on disk.
bool written_since(const lt::add_torrent_params& atp, std::filesystem::file_time_type saved) {
  const auto& fs = atp.ti->files();
  for (const auto i : fs.file_range()) {
    if (fs.pad_file_at(i)) continue;
    const auto renamed = atp.renamed_files.find(i);
    const std::filesystem::path name = renamed != atp.renamed_files.end() ? renamed->second : fs.file_path(i);
    std::error_code ec;
    const auto written = std::filesystem::last_write_time(std::filesystem::path(atp.save_path) / name, ec);
    if (!ec && written > saved) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> read_whole(const std::filesystem::path& path) {
  auto read = platform::system_file_ops().read_file(path);
  if (read.state != platform::ReadOutcome::State::Ok) return std::nullopt;
  return std::move(read.content);
}

std::vector<char> Engine::Impl::resume_bytes(const lt::add_torrent_params& params, const std::string& hash) const {
  lt::entry saved = lt::write_resume_data(params);
  if (const auto l = layouts.find(hash); l != layouts.end() && l->second.declared_encoding)
    saved[std::string(kEncodingKey)] = *l->second.declared_encoding;
  if (const auto r = roots.find(hash); r != roots.end()) saved[std::string(kRootKey)] = r->second;
  if (const auto d = destinations.find(hash); d != destinations.end()) saved[std::string(kPlaceKey)] = d->second.string();
  else if (const auto m = moving.find(hash); m != moving.end()) saved[std::string(kPlaceKey)] = m->second.string();
  std::vector<char> out;
  lt::bencode(std::back_inserter(out), saved);
  return out;
}

void Engine::Impl::apply_start_settings(lt::add_torrent_params& atp) const {
  const auto listed = [](const std::vector<std::string>& list, const std::string& url) {
    return std::find(list.begin(), list.end(), url) != list.end();
  };
  const bool is_private = atp.ti && atp.ti->priv();
  std::vector<std::string> trackers;
  std::vector<int> tiers;
  for (std::size_t i = 0; i < atp.trackers.size(); ++i) {
    const auto& url = atp.trackers[i];
    if (listed(options.known_extra_trackers, url) && (is_private || !listed(options.extra_trackers, url))) continue;
    trackers.push_back(url);
    tiers.push_back(i < atp.tracker_tiers.size() ? atp.tracker_tiers[i] : 0);
  }
  if (!is_private)
    for (const auto& url : options.extra_trackers)
      if (!listed(trackers, url)) {
        trackers.push_back(url);
        tiers.push_back(tiers.empty() ? 0 : tiers.back());
      }
  atp.trackers = std::move(trackers);
  atp.tracker_tiers = std::move(tiers);
  atp.max_connections =
      options.peer_limit > 0 ? static_cast<int>(std::min<std::uint32_t>(options.peer_limit, INT_MAX)) : -1;
}

bool Engine::Impl::owned(const lt::add_torrent_params& atp) const {
  const auto& hashes = atp.ti ? atp.ti->info_hashes() : atp.info_hashes;
  const auto listed = [&](const lt::sha1_hash& h) {
    return std::find(options.owned->begin(), options.owned->end(), hash_hex(h)) != options.owned->end();
  };
  return (hashes.has_v1() && listed(hashes.v1)) || (hashes.has_v2() && listed(hashes.get(lt::protocol_version::V2)));
}

void Engine::Impl::restore_saved() {
  std::error_code fs_error;
  std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> saved_files;
  for (const auto& entry : std::filesystem::directory_iterator(options.state_dir, fs_error))
    if (entry.path().extension() == kResumeExtension) {
      std::error_code time_error;
      saved_files.emplace_back(entry.last_write_time(time_error), entry.path());
    }
  // Newest first: earlier versions could keep a hybrid torrent under both of its hashes, and the
  // later of the two is the one that goes on.
  std::sort(saved_files.begin(), saved_files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [time, path] : saved_files) {
    const auto bytes = read_whole(path);
    if (!bytes) continue;
    const lt::span<const char> buffer{bytes->data(), static_cast<std::ptrdiff_t>(bytes->size())};
    lt::error_code ec;
    auto atp = lt::read_resume_data(buffer, ec);
    if (ec) {
      logger()->warn("ignoring resume data {}: {}", path.filename().string(), ec.message());
      continue;
    }
    if (options.owned && !owned(atp)) {
      // Its record is gone (removed while the session was not there to forget it): a torrent
      // nobody owns would only make a new add of it "already present".
      logger()->info("dropping saved torrent {}: no download holds it", path.stem().string());
      std::filesystem::remove(path, fs_error);
      std::filesystem::remove(side_file_path(path, "bak"), fs_error);
      continue;
    }
    std::optional<std::string> declared_encoding, given_root, place;
    if (const auto root = lt::bdecode(buffer, ec); !ec && root.type() == lt::bdecode_node::dict_t) {
      if (const auto v = node_optional(root, kEncodingKey)) declared_encoding = std::string(*v);
      if (const auto v = node_optional(root, kRootKey)) given_root = std::string(*v);
      if (const auto v = node_optional(root, kPlaceKey)) place = std::string(*v);
    }
    // Saved while on its way to its place, where its files are (none is written while it waits).
    if (atp.ti && place && std::filesystem::path(atp.save_path).parent_path() == options.state_dir / "waiting")
      atp.save_path = *place;
    atp.flags |= lt::torrent_flags::paused | lt::torrent_flags::duplicate_is_error;
    atp.flags &= ~lt::torrent_flags::auto_managed;
    atp.flags &= ~lt::torrent_flags::upload_mode;
    apply_start_settings(atp);
    // A torrent refused before stays refused, and its storage lays out nothing (no file of it is
    // wanted); no link is ever made (saved states of older versions may want them); a magnet
    // still without its metadata is held until its names have been checked. The names are
    // those of the add, in its declared encoding.
    std::optional<Layout> layout;
    std::vector<lt::download_priority_t> priorities;
    if (atp.ti && written_since(atp, time)) {
      // Without a list of its pieces the engine checks those on disk at the start, rather than
      // fetching again what was written after the state was saved.
      logger()->info("torrent {}: written since its saved state, its pieces on disk are checked", path.stem().string());
      atp.have_pieces.clear();
      atp.verified_pieces.clear();
      atp.unfinished_pieces.clear();
    }
    if (atp.ti) {
      layout = layout_of(*atp.ti, declared_encoding);
      auto& prio = atp.file_priorities;
      prio.resize(layout->pad.size(), lt::default_priority);
      for (std::size_t i = 0; i < prio.size(); ++i)
        if (!layout->error.empty() || layout->link[i]) prio[i] = lt::dont_download;
      priorities = prio;
    } else {
      atp.flags |= lt::torrent_flags::upload_mode;
    }
    const bool has_metadata = atp.ti != nullptr;
    const auto& hashes = atp.ti ? atp.ti->info_hashes() : atp.info_hashes;
    // Named as it was when saved; a file that names neither of its hashes, by its best one.
    const auto key = names(hashes, path.stem().string()) ? path.stem().string() : hash_hex(hashes.get_best());
    // A magnet still without its metadata waits in its own folder, whatever an earlier version
    // saved as its place (the download folder itself): its files go there once it is chosen.
    std::optional<std::filesystem::path> destination;
    if (!has_metadata) {
      destination = place ? std::filesystem::path(*place) : std::filesystem::path(atp.save_path);
      atp.save_path = waiting_dir(key).string();
    }
    auto h = session->add_torrent(std::move(atp), ec);
    if (ec == lt::errors::duplicate_torrent) {
      logger()->info("dropping saved torrent {}: a newer saved state holds it", path.stem().string());
      std::filesystem::remove(path, fs_error);
      std::filesystem::remove(side_file_path(path, "bak"), fs_error);
      continue;
    }
    if (ec) {
      logger()->warn("cannot restore torrent {}: {}", path.filename().string(), ec.message());
      continue;
    }
    if (!has_metadata) gate->hold(h);
    keys[h] = key;
    if (given_root && !given_root->empty()) roots[key] = *given_root;
    if (destination) destinations[key] = *destination;
    if (!layout) {
      unchecked.insert(key);
    } else if (!layout->error.empty()) {
      refused[key] = {layout->error_code, layout->error};
    } else {
      layout->priorities = std::move(priorities);
      revise(*layout);
      layouts[key] = std::move(*layout);
    }
  }
}

}  // namespace velloran::torrent
