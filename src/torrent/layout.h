// The file layout of a torrent from its metadata: the names the program shows and writes, which
// files are saved at all, and the engine's priorities for them. Private to the torrent module.
#pragma once

#ifndef VELLORAN_TORRENT_INTERNAL
#error "torrent/layout.h is private to the torrent module; use torrent/engine.h or torrent/session.h"
#endif

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/download_priority.hpp>
#include <libtorrent/sha1_hash.hpp>
#include <libtorrent/torrent_info.hpp>

#include "torrent/types.h"

namespace velloran::torrent {

inline std::string hash_hex(const lt::sha1_hash& h) { return to_hex(std::string_view(h.data(), h.size())); }

inline std::optional<lt::sha1_hash> hash_of(std::string_view text) {
  const auto bytes = parse_info_hash(text);
  if (!bytes) return std::nullopt;
  return lt::sha1_hash(bytes->data());
}

// The file layout of one torrent as the program shows it and writes it.
struct Layout {
  TorrentInfo info;
  std::vector<bool> pad;                               // by engine file index
  // Symbolic links the torrent declares (attribute "l"), by engine file index. They are never
  // made: not listed, never selected, so the engine lays none out (see saved_priorities).
  std::vector<bool> link;
  // Safe paths inside the torrent's own folder, by engine file index; of a single-file torrent,
  // its file's name. Where they lie under the save path: path_on_disk.
  std::map<lt::file_index_t, std::string> disk_paths;
  bool single = false;  // one file and no folder of its own (pad files do not count)
  bool is_private = false;
  // The `encoding` key beside the info dictionary, when the torrent came with one: it lives
  // outside what the engine keeps, so it goes into our saved state (kEncodingKey).
  std::optional<std::string> declared_encoding;
  std::string error;  // the torrent is refused
  TorrentError error_code = TorrentError::other;
  // Of the file list and its selection as a snapshot shows them (Engine::Impl::revise).
  std::uint64_t revision = 0;
  // The priorities last asked of the engine, by engine file index: the selection a snapshot
  // shows. Empty until one was asked for or read back.
  std::vector<lt::download_priority_t> priorities;
};

inline std::string_view sv(lt::string_view s) { return {s.data(), s.size()}; }

inline std::string_view node_string(const lt::bdecode_node& dict, std::string_view key) {
  const auto n = dict.dict_find_string(lt::string_view(key.data(), key.size()));
  return n ? sv(n.string_value()) : std::string_view{};
}

inline std::optional<std::string_view> node_optional(const lt::bdecode_node& dict, std::string_view key) {
  const auto n = dict.dict_find_string(lt::string_view(key.data(), key.size()));
  if (!n) return std::nullopt;
  return sv(n.string_value());
}

// Names from the raw info dictionary (the engine's own parse replaces invalid UTF-8 and drops
// ".." before we could see them); `encoding` is the root dictionary's key, when known.
Layout layout_of(const lt::torrent_info& ti, std::optional<std::string_view> declared_encoding);

struct Parsed {
  std::shared_ptr<lt::torrent_info> ti;
  Layout layout;
  std::string error;
  TorrentError error_code = TorrentError::other;
};

Parsed parse_bytes(std::string_view bytes);

bool is_saved(const Layout& layout, std::uint64_t i);

// The name the torrent's folder (or its one file) takes in the save path: `root` made safe, or
// the torrent's own name when none is given (or nothing of it is left).
std::string root_name(const Layout& layout, std::string_view root);

// The name a new add lays the torrent out under: the given one, but the torrent's own name when
// none is given or the one given is the torrent's name (a version-2 torrent's one file keeps the
// name it has in the file tree, not the torrent's advisory name); a name given to a single file
// gets the file's extension when it lacks it. `check_free` is set when that is not the name
// given (the name the record holds), so that it must still be checked free on the disk.
std::string placed_root(const Layout& layout, std::string_view given, bool& check_free);

// Where a file of the torrent lies under the save path, its folder or its one file named `root`.
std::string path_on_disk(const Layout& layout, const std::string& root, lt::file_index_t i);

// The engine's priority for every file: the selection (none: every file), never a pad file or a
// link. Given for every add: the engine lays out the files of priority 0 not at all, and it would
// make each link as a real one (relative to where it stands, so a renamed link can point
// anywhere, and data written into a folder that is a link goes where it points).
std::vector<lt::download_priority_t> saved_priorities(const Layout& layout,
                                                      const std::optional<std::vector<std::uint64_t>>& selection);

std::vector<lt::download_priority_t> priorities_for(const Layout& layout, const std::vector<std::uint64_t>& selection);

bool selects_something(const Layout& layout, const std::vector<std::uint64_t>& selection);

// What an add of a torrent whose metadata is known tells the engine: the cleaned names under
// `root` (root_name) and the priorities, so that the engine's first look at the disk already
// uses them.
void describe_files(const Layout& layout, const std::optional<std::vector<std::uint64_t>>& selection,
                    const std::string& root, lt::add_torrent_params& atp);

}  // namespace velloran::torrent
