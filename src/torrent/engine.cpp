// The only translation unit that sees the engine (libtorrent, with Boost.Asio): everything that
// touches it is here, so that the rest of the program compiles without it.
#include "torrent/engine.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/disk_interface.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <libtorrent/write_resume_data.hpp>

#include <boost/asio/post.hpp>

#include "log/log.h"
#include "safe_path/sanitize.h"
#include "safe_path/unique_path.h"
#include "store/write_atomic.h"
#include "torrent/names.h"

namespace velloran::torrent {
namespace {

auto logger() { return log::get("velloran_lib::torrent"); }

constexpr std::string_view kStateFile = "session.state";
constexpr std::string_view kResumeExtension = ".resume";
// Our own key in a torrent's resume data (the engine reads past keys it does not know): the
// declared encoding of its names, so that a restart names its files as the add did.
constexpr std::string_view kEncodingKey = "velloran-encoding";

std::string hash_hex(const lt::sha1_hash& h) { return to_hex(std::string_view(h.data(), h.size())); }

std::optional<lt::sha1_hash> hash_of(std::string_view text) {
  const auto bytes = parse_info_hash(text);
  if (!bytes) return std::nullopt;
  return lt::sha1_hash(bytes->data());
}

std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

// The file layout of one torrent as the program shows it and writes it.
struct Layout {
  TorrentInfo info;
  std::vector<bool> pad;                               // by engine file index
  // Symbolic links the torrent declares (attribute "l"), by engine file index. They are never
  // made: not listed, never selected, so the engine lays none out (see saved_priorities).
  std::vector<bool> link;
  std::map<lt::file_index_t, std::string> disk_paths;  // safe paths under the save path
  bool is_private = false;
  // The `encoding` key beside the info dictionary, when the torrent came with one: it lives
  // outside what the engine keeps, so it goes into our saved state (kEncodingKey).
  std::optional<std::string> declared_encoding;
  std::string error;  // the torrent is refused
  // Of the file list and its selection as a snapshot shows them (Engine::Impl::revise).
  std::uint64_t revision = 0;
};

std::string_view sv(lt::string_view s) { return {s.data(), s.size()}; }

std::string_view node_string(const lt::bdecode_node& dict, std::string_view key) {
  const auto n = dict.dict_find_string(lt::string_view(key.data(), key.size()));
  return n ? sv(n.string_value()) : std::string_view{};
}

std::optional<std::string_view> node_optional(const lt::bdecode_node& dict, std::string_view key) {
  const auto n = dict.dict_find_string(lt::string_view(key.data(), key.size()));
  if (!n) return std::nullopt;
  return sv(n.string_value());
}

// Checks every name of a version-2 file tree, and how deep its folders go: a file is a key
// whose dictionary holds the empty key, its folders the keys above it. The tree's own depth is
// bounded by the engine's parse.
struct TreeCheck {
  bool hostile = false;
  std::size_t deepest_folder = 0;
};

void check_tree(const lt::bdecode_node& tree, std::size_t folders, TreeCheck& check) {
  if (tree.type() != lt::bdecode_node::dict_t) return;
  for (int i = 0; i < tree.dict_size() && !check.hostile; ++i) {
    const auto [key, child] = tree.dict_at(i);
    if (key.empty()) {
      // The file's own properties, no names below.
      check.deepest_folder = std::max(check.deepest_folder, folders > 0 ? folders - 1 : 0);
      continue;
    }
    if (is_hostile_component(sv(key))) {
      check.hostile = true;
      return;
    }
    check_tree(child, folders + 1, check);
  }
}

// Keeps the cleaned paths of one torrent apart. Names that differ in the torrent can be equal
// once cleaned ("a:b.txt" and "a_b.txt", or two long names that differ only after the cut), and
// two files on one path would overwrite each other's bytes. A file or folder whose cleaned path
// is taken gets the first free "name (n)" (the program's rule for names in use), in the
// torrent's order; the letters' case counts, as it does on the disk.
class DistinctPaths {
 public:
  // The path of a file from its components as decoded and as cleaned (the last is its name).
  std::string place(const std::vector<std::string>& decoded, const std::vector<std::string>& cleaned) {
    std::string parent, key;
    for (std::size_t c = 0; c + 1 < cleaned.size(); ++c) {
      key += decoded[c];
      key.push_back('\0');
      auto [it, fresh] = folders.try_emplace(key);
      if (fresh) it->second = claim(parent, cleaned[c]);
      parent = it->second;
    }
    return claim(parent, cleaned.back());
  }

 private:
  std::set<std::string> taken;                 // every cleaned path given out, files and folders
  std::map<std::string, std::string> folders;  // a folder's decoded components -> its cleaned path
  std::map<std::string, int> next_number;      // a taken path -> the next "(n)" to try for it

  std::string claim(const std::string& parent, const std::string& name) {
    const std::string wanted = parent.empty() ? name : parent + "/" + name;
    std::string path = wanted;
    if (taken.contains(path)) {
      int& n = next_number.try_emplace(wanted, 2).first->second;
      do path = numbered_variant(parent, name, n++).generic_string();
      while (taken.contains(path));
    }
    taken.insert(path);
    return path;
  }
};

// Names from the raw info dictionary (the engine's own parse replaces invalid UTF-8 and drops
// ".." before we could see them); `encoding` is the root dictionary's key, when known.
Layout layout_of(const lt::torrent_info& ti, std::optional<std::string_view> declared_encoding) {
  Layout out;
  if (declared_encoding) out.declared_encoding = std::string(*declared_encoding);
  const auto& fs = ti.files();
  const int count = fs.num_files();
  out.info.infoHash = hash_hex(ti.info_hashes().get_best());
  out.is_private = ti.priv();
  out.pad.assign(static_cast<std::size_t>(count), false);
  out.link.assign(static_cast<std::size_t>(count), false);
  // The files in the order they get their names: links last, so that a link never takes a name
  // a file with data would have had.
  std::vector<lt::file_index_t> order, links;
  for (const auto i : fs.file_range()) {
    const auto index = static_cast<std::size_t>(static_cast<int>(i));
    out.pad[index] = fs.pad_file_at(i);
    out.link[index] = static_cast<bool>(fs.file_flags(i) & lt::file_storage::flag_symlink);
    (out.link[index] ? links : order).push_back(i);
  }
  order.insert(order.end(), links.begin(), links.end());

  lt::error_code ec;
  const auto section = ti.info_section();
  const lt::bdecode_node info = lt::bdecode(section, ec);
  if (ec || info.type() != lt::bdecode_node::dict_t) {
    out.error = "This is not a valid .torrent file";
    return out;
  }
  const auto raw_name = node_string(info, "name");
  const auto files = info.dict_find_list("files");
  const auto tree = info.dict_find_dict("file tree");

  // Hostile paths refuse the whole torrent; so do folders nested deeper than any form of
  // metadata may hold them (one limit for version 1, version 2 and hybrids alike).
  TreeCheck tree_check;
  if (tree) check_tree(tree, 0, tree_check);
  if (is_hostile_component(raw_name) || tree_check.hostile) {
    out.error = std::string(kHostilePaths);
    return out;
  }
  std::size_t deepest_folder = tree_check.deepest_folder;
  std::vector<std::string_view> samples{raw_name};
  if (files) {
    for (int f = 0; f < files.list_size(); ++f) {
      const auto entry = files.list_at(f);
      const auto path = entry.dict_find_list("path");
      if (!path) continue;
      for (int c = 0; c < path.list_size(); ++c) {
        const auto part = sv(path.list_string_value_at(c));
        if (is_hostile_component(part)) {
          out.error = std::string(kHostilePaths);
          return out;
        }
        samples.push_back(part);
      }
      if (path.list_size() > 0) deepest_folder = std::max(deepest_folder, static_cast<std::size_t>(path.list_size() - 1));
    }
  }
  if (deepest_folder > kMaxFolderDepth) {
    out.error = std::string(kTooDeep);
    return out;
  }
  const auto encoding = names_encoding(declared_encoding, samples);
  std::string name = sanitize_file_name(decode_name(raw_name, node_optional(info, "name.utf-8"), encoding));
  if (raw_name.empty() && !node_optional(info, "name.utf-8")) name = "torrent";
  out.info.name = name;

  const bool multi = files && files.list_size() == count;
  DistinctPaths distinct;
  for (const auto i : order) {
    const auto index = static_cast<std::size_t>(static_cast<int>(i));
    if (out.pad[index]) continue;
    const auto size = static_cast<std::uint64_t>(fs.file_size(i));
    // Each component as decoded (what tells two folders apart) and as made safe.
    std::vector<std::string> decoded, parts;
    const auto add_part = [&](std::string text) {
      if (text.empty()) return;
      parts.push_back(sanitize_file_name(text));
      decoded.push_back(std::move(text));
    };
    if (multi) {
      const auto entry = files.list_at(static_cast<int>(index));
      const auto raw = entry.dict_find_list("path");
      const auto utf8 = entry.dict_find_list("path.utf-8");
      const bool use_utf8 = utf8 && raw && utf8.list_size() == raw.list_size();
      if (raw)
        for (int c = 0; c < raw.list_size(); ++c)
          add_part(decode_name(sv(raw.list_string_value_at(c)),
                               use_utf8 ? std::optional<std::string_view>(sv(utf8.list_string_value_at(c))) : std::nullopt,
                               encoding));
    } else if (count == 1 && !files) {
      add_part(raw_name.empty() ? std::string("torrent-content") : name);
    } else {
      // A version-2 torrent: its names are UTF-8 by the format and checked above; the engine's
      // path inside the torrent's folder is used, each component made safe.
      const std::filesystem::path p = fs.file_path(i);
      bool first = true;
      for (const auto& c : p) {
        if (first && count > 1) {
          first = false;
          continue;  // the torrent's own folder
        }
        first = false;
        add_part(c.string());
      }
    }
    if (parts.empty()) {
      decoded = {"file " + std::to_string(index)};
      parts = decoded;
    }
    const std::string shown = distinct.place(decoded, parts);
    // A link is renamed too, so that even its name never meets a file of ours, but not listed.
    if (!out.link[index]) {
      out.info.files.push_back(TorrentFile{index, shown, size, true});
      out.info.total += size;
    }
    const bool single = count == 1 && !files;
    out.disk_paths[i] = single ? shown : (name + "/" + shown);
  }
  return out;
}

struct Parsed {
  std::shared_ptr<lt::torrent_info> ti;
  Layout layout;
  std::string error;
};

Parsed parse_bytes(std::string_view bytes) {
  Parsed out;
  lt::error_code ec;
  const lt::bdecode_node root = lt::bdecode({bytes.data(), static_cast<std::ptrdiff_t>(bytes.size())}, ec);
  if (ec || root.type() != lt::bdecode_node::dict_t) {
    out.error = "This is not a valid .torrent file" + (ec ? " (" + ec.message() + ")" : std::string());
    return out;
  }
  out.ti = std::make_shared<lt::torrent_info>(root, ec);
  if (ec) {
    out.error = "This is not a valid .torrent file (" + ec.message() + ")";
    out.ti.reset();
    return out;
  }
  out.layout = layout_of(*out.ti, node_optional(root, "encoding"));
  if (!out.layout.error.empty()) out.error = out.layout.error;
  return out;
}

bool is_saved(const Layout& layout, std::uint64_t i) {
  return i < layout.pad.size() && !layout.pad[i] && !layout.link[i];
}

// The engine's priority for every file: the selection (none: every file), never a pad file or a
// link. Given for every add: the engine lays out the files of priority 0 not at all, and it would
// make each link as a real one (relative to where it stands, so a renamed link can point
// anywhere, and data written into a folder that is a link goes where it points).
std::vector<lt::download_priority_t> saved_priorities(const Layout& layout,
                                                      const std::optional<std::vector<std::uint64_t>>& selection) {
  std::vector<lt::download_priority_t> prio(layout.pad.size(), lt::dont_download);
  if (!selection) {
    for (std::size_t i = 0; i < prio.size(); ++i)
      if (is_saved(layout, i)) prio[i] = lt::default_priority;
    return prio;
  }
  for (const auto i : *selection)
    if (is_saved(layout, i)) prio[i] = lt::default_priority;
  return prio;
}

std::vector<lt::download_priority_t> priorities_for(const Layout& layout, const std::vector<std::uint64_t>& selection) {
  return saved_priorities(layout, selection);
}

bool selects_something(const Layout& layout, const std::vector<std::uint64_t>& selection) {
  return std::any_of(selection.begin(), selection.end(), [&](std::uint64_t i) { return is_saved(layout, i); });
}

// What an add of a torrent whose metadata is known tells the engine: the cleaned names and the
// priorities, so that the engine's first look at the disk already uses them.
void describe_files(const Layout& layout, const std::optional<std::vector<std::uint64_t>>& selection,
                    lt::add_torrent_params& atp) {
  atp.file_priorities = saved_priorities(layout, selection);
  for (const auto& [index, path] : layout.disk_paths)
    if (atp.ti->files().file_path(index) != path) atp.renamed_files[index] = path;
}

// Holds back the first look of a torrent's storage at the disk until the program lets it go.
// That look (the engine's check of its files) is where the engine lays a torrent out: it makes
// the empty files and the links under the torrent's own names. A magnet or a preview learns its
// names only with the metadata, and the engine begins at once, before the program has checked
// those names and put its cleaned ones in place; held here, the storage makes nothing until
// then, and a preview or a refused torrent makes nothing at all. Torrents are told apart by the
// engine's own object (held by ownership, so a new torrent at a freed address is never taken for
// an old one). Every other call goes straight to the engine's own disk I/O.
class StorageGate : public std::enable_shared_from_this<StorageGate> {
 public:
  // Both on our threads. A torrent is held before it can reach a peer (added paused).
  void hold(const lt::torrent_handle& h) {
    const std::weak_ptr<void> torrent = std::shared_ptr<void>(h.native_handle());
    std::lock_guard lock(mutex);
    std::erase_if(held, [](const std::weak_ptr<void>& t) { return t.expired(); });
    held.insert(torrent);
  }
  // Its cleaned names and selection have been asked of the engine first: the engine's thread
  // runs them in order, so the storage's check, posted after them, comes after them.
  void release(const lt::torrent_handle& h);

  class Disk;
  std::unique_ptr<lt::disk_interface> make_disk(lt::io_context& ios, const lt::settings_interface& settings,
                                                lt::counters& counters);

 private:
  bool is_held(const std::weak_ptr<void>& torrent) {
    std::lock_guard lock(mutex);
    return held.contains(torrent);
  }

  std::mutex mutex;
  std::set<std::weak_ptr<void>, std::owner_less<>> held;
  Disk* disk = nullptr;  // while the session's disk I/O exists
  lt::io_context* context = nullptr;
};

class StorageGate::Disk final : public lt::disk_interface {
 public:
  Disk(std::shared_ptr<StorageGate> gate, std::unique_ptr<lt::disk_interface> inner)
      : gate(std::move(gate)), inner(std::move(inner)) {}
  ~Disk() override {
    std::lock_guard lock(gate->mutex);
    gate->disk = nullptr;
  }

  // On the engine's thread, under the gate's lock.
  void let_through(const std::weak_ptr<void>& torrent) {
    bool any = false;
    for (auto& [index, storage] : storages) {
      if (!storage.check || storage.torrent.owner_before(torrent) || torrent.owner_before(storage.torrent)) continue;
      auto check = std::move(*storage.check);
      storage.check.reset();
      inner->async_check_files(index, check.resume, std::move(check.links), std::move(check.handler));
      any = true;
    }
    if (any) inner->submit_jobs();
  }

  lt::storage_holder new_torrent(const lt::storage_params& p, const std::shared_ptr<void>& torrent) override {
    auto holder = inner->new_torrent(p, torrent);
    const lt::storage_index_t index = holder;
    auto& storage = storages[index];
    storage.torrent = torrent;
    storage.check.reset();
    storage.inner = std::move(holder);
    return lt::storage_holder(index, *this);
  }
  void remove_torrent(lt::storage_index_t index) override {
    // Its inner holder goes first (the engine's storage), then a held check, whose handler may
    // own the last reference to the torrent, whose end comes back here and finds nothing.
    auto node = storages.extract(index);
  }
  void async_check_files(lt::storage_index_t index, const lt::add_torrent_params* resume,
                         lt::aux::vector<std::string, lt::file_index_t> links,
                         std::function<void(lt::status_t, const lt::storage_error&)> handler) override {
    if (const auto it = storages.find(index); it != storages.end() && gate->is_held(it->second.torrent)) {
      it->second.check = HeldCheck{resume, std::move(links), std::move(handler)};
      return;
    }
    inner->async_check_files(index, resume, std::move(links), std::move(handler));
  }
  void abort(bool wait) override {
    // A check's handler may own the last reference to its torrent, whose end comes back here.
    std::vector<HeldCheck> dropped;
    for (auto& [index, storage] : storages)
      if (storage.check) {
        dropped.push_back(std::move(*storage.check));
        storage.check.reset();
      }
    inner->abort(wait);
    dropped.clear();
  }

  void async_read(lt::storage_index_t storage, const lt::peer_request& r,
                  std::function<void(lt::disk_buffer_holder, const lt::storage_error&)> handler,
                  lt::disk_job_flags_t flags) override {
    inner->async_read(storage, r, std::move(handler), flags);
  }
  bool async_write(lt::storage_index_t storage, const lt::peer_request& r, const char* buf,
                   std::shared_ptr<lt::disk_observer> o, std::function<void(const lt::storage_error&)> handler,
                   lt::disk_job_flags_t flags) override {
    return inner->async_write(storage, r, buf, std::move(o), std::move(handler), flags);
  }
  void async_hash(lt::storage_index_t storage, lt::piece_index_t piece, lt::span<lt::sha256_hash> v2,
                  lt::disk_job_flags_t flags,
                  std::function<void(lt::piece_index_t, const lt::sha1_hash&, const lt::storage_error&)> handler) override {
    inner->async_hash(storage, piece, v2, flags, std::move(handler));
  }
  void async_hash2(lt::storage_index_t storage, lt::piece_index_t piece, int offset, lt::disk_job_flags_t flags,
                   std::function<void(lt::piece_index_t, const lt::sha256_hash&, const lt::storage_error&)> handler) override {
    inner->async_hash2(storage, piece, offset, flags, std::move(handler));
  }
  void async_move_storage(lt::storage_index_t storage, std::string p, lt::move_flags_t flags,
                          std::function<void(lt::status_t, const std::string&, const lt::storage_error&)> handler) override {
    inner->async_move_storage(storage, std::move(p), flags, std::move(handler));
  }
  void async_release_files(lt::storage_index_t storage, std::function<void()> handler) override {
    inner->async_release_files(storage, std::move(handler));
  }
  void async_stop_torrent(lt::storage_index_t storage, std::function<void()> handler) override {
    inner->async_stop_torrent(storage, std::move(handler));
  }
  void async_rename_file(lt::storage_index_t storage, lt::file_index_t index, std::string name,
                         std::function<void(const std::string&, lt::file_index_t, const lt::storage_error&)> handler) override {
    inner->async_rename_file(storage, index, std::move(name), std::move(handler));
  }
  void async_delete_files(lt::storage_index_t storage, lt::remove_flags_t options,
                          std::function<void(const lt::storage_error&)> handler) override {
    inner->async_delete_files(storage, options, std::move(handler));
  }
  void async_set_file_priority(
      lt::storage_index_t storage, lt::aux::vector<lt::download_priority_t, lt::file_index_t> prio,
      std::function<void(const lt::storage_error&, lt::aux::vector<lt::download_priority_t, lt::file_index_t>)> handler)
      override {
    inner->async_set_file_priority(storage, std::move(prio), std::move(handler));
  }
  void async_clear_piece(lt::storage_index_t storage, lt::piece_index_t index,
                         std::function<void(lt::piece_index_t)> handler) override {
    inner->async_clear_piece(storage, index, std::move(handler));
  }
  void update_stats_counters(lt::counters& c) const override { inner->update_stats_counters(c); }
  std::vector<lt::open_file_state> get_status(lt::storage_index_t storage) const override {
    return inner->get_status(storage);
  }
  void submit_jobs() override { inner->submit_jobs(); }
  void settings_updated() override { inner->settings_updated(); }

 private:
  struct HeldCheck {
    const lt::add_torrent_params* resume = nullptr;
    lt::aux::vector<std::string, lt::file_index_t> links;
    std::function<void(lt::status_t, const lt::storage_error&)> handler;
  };
  struct Storage {
    std::weak_ptr<void> torrent;
    std::optional<HeldCheck> check;
    lt::storage_holder inner;  // last: ends first
  };
  std::shared_ptr<StorageGate> gate;
  std::unique_ptr<lt::disk_interface> inner;
  std::map<lt::storage_index_t, Storage> storages;
};

void StorageGate::release(const lt::torrent_handle& h) {
  const std::weak_ptr<void> torrent = std::shared_ptr<void>(h.native_handle());
  std::lock_guard lock(mutex);
  held.erase(torrent);
  if (!disk) return;
  boost::asio::post(*context, [self = shared_from_this(), torrent] {
    std::lock_guard lock(self->mutex);
    if (self->disk) self->disk->let_through(torrent);
  });
}

std::unique_ptr<lt::disk_interface> StorageGate::make_disk(lt::io_context& ios, const lt::settings_interface& settings,
                                                           lt::counters& counters) {
  auto made = std::make_unique<Disk>(shared_from_this(), lt::default_disk_io_constructor(ios, settings, counters));
  std::lock_guard lock(mutex);
  disk = made.get();
  context = &ios;
  return made;
}

}  // namespace

std::vector<LaidOutFile> layout_for_add(std::string_view bytes, std::string& error) {
  auto parsed = parse_bytes(bytes);
  if (!parsed.error.empty()) {
    error = parsed.error;
    return {};
  }
  lt::add_torrent_params atp;
  atp.ti = std::make_shared<lt::torrent_info>(*parsed.ti);
  describe_files(parsed.layout, std::nullopt, atp);
  // Renamed as the engine renames them at the add.
  for (const auto& [index, path] : atp.renamed_files) atp.ti->rename_file(index, path);
  const auto& fs = atp.ti->files();
  std::vector<LaidOutFile> out;
  for (const auto i : fs.file_range()) {
    if (fs.pad_file_at(i)) continue;
    const auto index = static_cast<std::size_t>(static_cast<int>(i));
    out.push_back(LaidOutFile{index, fs.file_path(i),
                              index < atp.file_priorities.size() && atp.file_priorities[index] != lt::dont_download,
                              static_cast<bool>(fs.file_flags(i) & lt::file_storage::flag_symlink)});
  }
  return out;
}

InfoResult parse_torrent_file(std::string_view bytes) {
  auto parsed = parse_bytes(bytes);
  if (!parsed.error.empty()) return {std::nullopt, parsed.error};
  return {parsed.layout.info, {}};
}

struct Engine::Impl {
  SessionOptions options;
  TorrentTimes times;
  // Before the session: its disk I/O holds a reference.
  std::shared_ptr<StorageGate> gate = std::make_shared<StorageGate>();
  std::unique_ptr<lt::session> session;
  // Held shared by every call that reaches the engine and exclusively by close(): no call runs
  // into a session being torn down, and one that comes after finds none and says so.
  std::shared_mutex alive;

  std::mutex mutex;
  std::map<std::string, Layout> layouts;  // by info hash
  std::map<std::string, std::vector<std::uint64_t>> pending_selection;  // magnets before their metadata
  std::map<std::string, std::string> refused;  // error texts of torrents refused after their metadata
  // Magnets added before their metadata came: held in upload mode (no data is written) until
  // their names have been checked.
  std::set<std::string> unchecked;
  std::set<std::string> probes;                // temporary upload-mode adds
  std::set<std::string> leaving_probes;        // removed, not yet gone from the session
  struct Fetch {
    std::string hash;
    std::function<void(InfoResult)> done;
  };
  std::map<std::uint64_t, Fetch> fetches;
  std::uint64_t next_fetch = 1;
  struct DeleteWaiter {
    std::string hash;
    bool files = false;
    std::function<void()> done;
  };
  std::vector<DeleteWaiter> delete_waiters;
  int outstanding_saves = 0;
  std::vector<std::function<void()>> save_waiters;
  std::chrono::steady_clock::time_point last_checkpoint{};
  std::uint64_t last_revision = 0;

  // A layout that is new, or whose torrent's file selection just changed, gets a revision of
  // its own, so that the next snapshot carries the file list again.
  void revise(Layout& layout) { layout.revision = ++last_revision; }

  lt::torrent_handle find(std::string_view hash) const {
    const auto h = hash_of(hash);
    if (!h) return {};
    auto handle = session->find_torrent(*h);
    return handle.is_valid() ? handle : lt::torrent_handle{};
  }

  void write_state() {
    const auto params = session->session_state();
    const auto buf = lt::write_session_params_buf(params, lt::save_state_flags_t::all());
    const auto error = write_atomic(options.state_dir / std::string(kStateFile), std::string_view(buf.data(), buf.size()));
    if (!error.ok()) logger()->warn("cannot save the torrent session state: {}", error.message);
  }

  std::filesystem::path resume_path(const std::string& hash) const {
    return options.state_dir / (hash + std::string(kResumeExtension));
  }

  // The engine's resume data with what only we know of the torrent added.
  std::vector<char> resume_bytes(const lt::add_torrent_params& params, const std::string& hash) const {
    lt::entry saved = lt::write_resume_data(params);
    if (const auto l = layouts.find(hash); l != layouts.end() && l->second.declared_encoding)
      saved[std::string(kEncodingKey)] = *l->second.declared_encoding;
    std::vector<char> out;
    lt::bencode(std::back_inserter(out), saved);
    return out;
  }

  // Layout of a torrent the session holds (its metadata known); cached.
  Layout* layout_for(const std::string& hash, const lt::torrent_handle& h) {
    if (auto it = layouts.find(hash); it != layouts.end()) return &it->second;
    const auto ti = h.torrent_file();
    if (!ti) return nullptr;
    auto& layout = layouts.emplace(hash, layout_of(*ti, std::nullopt)).first->second;
    revise(layout);
    return &layout;
  }

  void apply_metadata(const lt::torrent_handle& h, std::vector<std::function<void()>>& later) {
    const auto ti = h.torrent_file();
    if (!ti) return;
    const auto hash = hash_hex(ti->info_hashes().get_best());
    Layout layout = layout_of(*ti, std::nullopt);
    for (auto it = fetches.begin(); it != fetches.end();) {
      if (it->second.hash != hash) {
        ++it;
        continue;
      }
      InfoResult result = layout.error.empty() ? InfoResult{layout.info, {}} : InfoResult{std::nullopt, layout.error};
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
      refused[hash] = layout.error;
      h.pause();
      return;
    }
    for (const auto& [index, path] : layout.disk_paths)
      if (ti->files().file_path(index) != path) h.rename_file(index, path);
    bool accepted = true;
    std::optional<std::vector<std::uint64_t>> selection;
    if (const auto sel = pending_selection.find(hash); sel != pending_selection.end()) {
      if (!selects_something(layout, sel->second)) {
        refused[hash] = std::string(kNothingSelected);
        h.pause();
        accepted = false;
      }
      selection = std::move(sel->second);
      pending_selection.erase(sel);
    }
    // Names and selection are in place before the storage makes anything and before the first
    // byte is written; a refused torrent's storage makes nothing.
    if (accepted) {
      h.prioritize_files(saved_priorities(layout, selection));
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
    revise(layout);
    layouts[hash] = std::move(layout);
  }

  // A restored torrent takes this start's settings, as a new one would: the extra trackers that
  // are off go (their saved list cannot tell a torrent's own tracker from ours, so a torrent that
  // names one of ours itself loses it too), missing ones come unless the torrent is private, and
  // the peer limit is the current one.
  void apply_start_settings(lt::add_torrent_params& atp) const {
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

  // True when the download list holds the saved torrent, by either of its info hashes.
  bool owned(const lt::add_torrent_params& atp) const {
    const auto& hashes = atp.ti ? atp.ti->info_hashes() : atp.info_hashes;
    const auto listed = [&](const lt::sha1_hash& h) {
      return std::find(options.owned->begin(), options.owned->end(), hash_hex(h)) != options.owned->end();
    };
    return (hashes.has_v1() && listed(hashes.v1)) || (hashes.has_v2() && listed(hashes.get(lt::protocol_version::V2)));
  }

  void finish_save(std::vector<std::function<void()>>& later) {
    if (outstanding_saves > 0 && --outstanding_saves > 0) return;
    if (save_waiters.empty()) return;
    write_state();
    for (auto& w : save_waiters) later.push_back(std::move(w));
    save_waiters.clear();
  }
};

Engine::Engine(std::unique_ptr<Impl> i) : impl(std::move(i)) {}

Engine::~Engine() {
  if (impl && impl->session) close();
}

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
      params = lt::session_params{};
    }
  }
  params.disk_io_constructor = [gate = impl->gate](lt::io_context& ios, const lt::settings_interface& settings,
                                                   lt::counters& counters) {
    return gate->make_disk(ios, settings, counters);
  };
  auto& s = params.settings;
  const std::string port = std::to_string(options.listen_port);
  s.set_str(lt::settings_pack::listen_interfaces,
            options.local_only ? "127.0.0.1:" + port : "0.0.0.0:" + port + ",[::]:" + port);
  s.set_str(lt::settings_pack::user_agent, options.client_name);
  s.set_bool(lt::settings_pack::enable_dht, options.dht && !options.local_only);
  s.set_bool(lt::settings_pack::enable_upnp, options.upnp && !options.local_only);
  s.set_bool(lt::settings_pack::enable_natpmp, options.upnp && !options.local_only);
  s.set_bool(lt::settings_pack::enable_lsd, !options.local_only);
  if (options.local_only) {
    s.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
    s.set_str(lt::settings_pack::dht_bootstrap_nodes, "");
  }
  s.set_int(lt::settings_pack::min_reconnect_time, static_cast<int>(times.peer_reconnect.count()));
  s.set_int(lt::settings_pack::download_rate_limit, engine_rate_limit(options.download_limit));
  s.set_int(lt::settings_pack::upload_rate_limit, engine_rate_limit(options.upload_limit));
  // Throughput from fast peers (measured with bench/torrent at 1 GiB over loopback):
  // - Outgoing connections use TCP. The engine tries uTP first otherwise, and its uTP tops out
  //   near 10 MiB/s per peer where TCP carries hundreds; peers may still reach us over uTP.
  // - Up to 32 MiB of received blocks may wait for the disk (the default 1 MiB makes the engine
  //   stop reading its sockets at every write stall).
  // - Two disk threads: writes to one file serialise on its inode lock, and the default ten
  //   threads spend more CPU spinning on that lock than writing.
  // - Plain pread/pwrite for every file instead of the memory map (which the engine otherwise
  //   uses for files above 640 KiB): hashing a finished piece then reads it with one copy,
  //   where through the map every page faults in; about 40 % less CPU per GiB, and faster.
  // - A 4 MiB socket receive buffer: fewer, larger reads of a fast peer's data.
  s.set_bool(lt::settings_pack::enable_outgoing_utp, false);
  s.set_int(lt::settings_pack::max_queued_disk_bytes, 32 * 1024 * 1024);
  s.set_int(lt::settings_pack::aio_threads, 2);
  s.set_int(lt::settings_pack::mmap_file_size_cutoff, std::numeric_limits<int>::max());
  s.set_int(lt::settings_pack::recv_socket_buffer_size, 4 * 1024 * 1024);
  s.set_int(lt::settings_pack::alert_mask,
            static_cast<int>(static_cast<std::uint32_t>(lt::alert_category::status | lt::alert_category::error |
                                                        lt::alert_category::storage)));
  try {
    impl->session = std::make_unique<lt::session>(std::move(params));
  } catch (const std::exception& e) {
    logger()->error("cannot start the torrent session: {}", e.what());
    error = "start torrent session";
    return nullptr;
  }
  // Loopback and LAN peers are in the engine's "local" class, which no rate limit applies to;
  // every peer goes to the global class so that the user's limits hold for all of them.
  lt::ip_filter classes;
  const auto global = 1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id);
  classes.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"), global);
  classes.add_rule(lt::make_address("::"), lt::make_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), global);
  impl->session->set_peer_class_filter(classes);

  // Restore the saved torrents, paused: each record's own job resumes its torrent.
  std::vector<std::filesystem::path> saved_files;
  for (const auto& entry : std::filesystem::directory_iterator(options.state_dir, fs_error))
    if (entry.path().extension() == kResumeExtension) saved_files.push_back(entry.path());
  for (const auto& path : saved_files) {
    const auto bytes = read_whole(path);
    if (!bytes) continue;
    const lt::span<const char> buffer{bytes->data(), static_cast<std::ptrdiff_t>(bytes->size())};
    lt::error_code ec;
    auto atp = lt::read_resume_data(buffer, ec);
    if (ec) {
      logger()->warn("ignoring resume data {}: {}", path.filename().string(), ec.message());
      continue;
    }
    if (options.owned && !impl->owned(atp)) {
      // Its record is gone (removed while the session was not there to forget it): a torrent
      // nobody owns would only make a new add of it "already present".
      logger()->info("dropping saved torrent {}: no download holds it", path.stem().string());
      std::filesystem::remove(path, fs_error);
      std::filesystem::remove(side_file_path(path, "bak"), fs_error);
      continue;
    }
    std::optional<std::string> declared_encoding;
    if (const auto root = lt::bdecode(buffer, ec); !ec && root.type() == lt::bdecode_node::dict_t)
      if (const auto v = node_optional(root, kEncodingKey)) declared_encoding = std::string(*v);
    atp.flags |= lt::torrent_flags::paused;
    atp.flags &= ~lt::torrent_flags::auto_managed;
    atp.flags &= ~lt::torrent_flags::upload_mode;
    impl->apply_start_settings(atp);
    // A torrent refused before stays refused, and its storage lays out nothing (no file of it is
    // wanted); no link is ever made (saved states of older versions may want them); a magnet
    // still without its metadata is held until its names have been checked. The names are
    // those of the add, in its declared encoding.
    std::optional<Layout> layout;
    if (atp.ti) {
      layout = layout_of(*atp.ti, declared_encoding);
      auto& prio = atp.file_priorities;
      prio.resize(layout->pad.size(), lt::default_priority);
      for (std::size_t i = 0; i < prio.size(); ++i)
        if (!layout->error.empty() || layout->link[i]) prio[i] = lt::dont_download;
    } else {
      atp.flags |= lt::torrent_flags::upload_mode;
    }
    const bool has_metadata = atp.ti != nullptr;
    auto h = impl->session->add_torrent(std::move(atp), ec);
    if (ec) {
      logger()->warn("cannot restore torrent {}: {}", path.filename().string(), ec.message());
      continue;
    }
    if (!has_metadata) impl->gate->hold(h);
    const auto hash = hash_hex(h.info_hashes().get_best());
    if (!layout) {
      impl->unchecked.insert(hash);
    } else if (!layout->error.empty()) {
      impl->refused[hash] = layout->error;
    } else {
      impl->revise(*layout);
      impl->layouts[hash] = std::move(*layout);
    }
  }
  logger()->info("torrent session started{}", options.local_only ? " (loopback only)" : "");
  return std::shared_ptr<Engine>(new Engine(std::move(impl)));
}

void Engine::set_wake(std::function<void()> wake) { impl->session->set_alert_notify(std::move(wake)); }

void Engine::handle_alerts() {
  std::shared_lock live(impl->alive);
  if (!impl->session) return;
  std::vector<lt::alert*> alerts;
  impl->session->pop_alerts(&alerts);
  std::vector<std::function<void()>> later;
  std::vector<std::pair<std::filesystem::path, std::vector<char>>> writes;
  std::vector<std::filesystem::path> removals;
  {
    std::lock_guard lock(impl->mutex);
    for (lt::alert* a : alerts) {
      if (auto* m = lt::alert_cast<lt::metadata_received_alert>(a)) {
        impl->apply_metadata(m->handle, later);
      } else if (auto* r = lt::alert_cast<lt::save_resume_data_alert>(a)) {
        const auto hash = hash_hex(r->params.info_hashes.get_best());
        if (!impl->probes.contains(hash) && r->handle.is_valid())
          writes.emplace_back(impl->resume_path(hash), impl->resume_bytes(r->params, hash));
        impl->finish_save(later);
      } else if (lt::alert_cast<lt::save_resume_data_failed_alert>(a)) {
        impl->finish_save(later);
      } else if (auto* rm = lt::alert_cast<lt::torrent_removed_alert>(a)) {
        const auto hash = hash_hex(rm->info_hashes.get_best());
        impl->leaving_probes.erase(hash);
        removals.push_back(impl->resume_path(hash));
        impl->layouts.erase(hash);
        impl->refused.erase(hash);
        impl->unchecked.erase(hash);
        impl->pending_selection.erase(hash);
        std::erase_if(impl->delete_waiters, [&](Impl::DeleteWaiter& w) {
          if (w.hash != hash || w.files) return false;
          later.push_back(std::move(w.done));
          return true;
        });
      } else if (auto* d = lt::alert_cast<lt::torrent_deleted_alert>(a)) {
        const auto hash = hash_hex(d->info_hashes.get_best());
        std::erase_if(impl->delete_waiters, [&](Impl::DeleteWaiter& w) {
          if (w.hash != hash) return false;
          later.push_back(std::move(w.done));
          return true;
        });
      } else if (auto* f = lt::alert_cast<lt::torrent_delete_failed_alert>(a)) {
        const auto hash = hash_hex(f->info_hashes.get_best());
        logger()->warn("torrent {}: deleting its files failed: {}", hash, f->error.message());
        std::erase_if(impl->delete_waiters, [&](Impl::DeleteWaiter& w) {
          if (w.hash != hash) return false;
          later.push_back(std::move(w.done));
          return true;
        });
      } else if (auto* e = lt::alert_cast<lt::torrent_error_alert>(a)) {
        logger()->warn("torrent error: {}", e->message());
        // A probe that fails ends its fetches with the engine's text.
        if (e->handle.is_valid()) {
          const auto hash = hash_hex(e->handle.info_hashes().get_best());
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
  for (auto& fn : later) fn();
}

AddOutcome Engine::add(const AddSpec& spec) {
  std::shared_lock live(impl->alive);
  if (!impl->session) return {AddOutcome::Kind::failed, {}, {}, std::string(kSessionStopped)};
  lt::add_torrent_params atp;
  lt::error_code ec;
  std::optional<Layout> layout;
  // What a magnet link names besides its hash: given again to a torrent the session holds.
  std::vector<std::string> link_trackers;
  std::vector<lt::tcp::endpoint> link_peers;
  if (spec.bytes.empty() && spec.magnet.empty()) {
    const auto h = impl->find(spec.info_hash);
    if (!h.is_valid()) return {AddOutcome::Kind::failed, {}, {}, "the torrent is no longer in the session"};
    return {AddOutcome::Kind::already_present, hash_hex(h.info_hashes().get_best()),
            h.status(lt::torrent_handle::query_save_path).save_path, {}};
  }
  if (!spec.bytes.empty()) {
    auto parsed = parse_bytes(spec.bytes);
    if (!parsed.error.empty()) return {AddOutcome::Kind::failed, {}, {}, parsed.error};
    layout = std::move(parsed.layout);
    atp.ti = std::move(parsed.ti);
    if (spec.selection && !selects_something(*layout, *spec.selection))
      return {AddOutcome::Kind::failed, {}, {}, std::string(kNothingSelected)};
    describe_files(*layout, spec.selection, atp);
  } else {
    lt::parse_magnet_uri(spec.magnet, atp, ec);
    if (ec) return {AddOutcome::Kind::failed, {}, {}, ec.message()};
    link_trackers = atp.trackers;
    link_peers = atp.peers;
    if (spec.selection && spec.selection->empty())
      return {AddOutcome::Kind::failed, {}, {}, std::string(kNothingSelected)};
    // Nothing is written before the metadata's names have been checked (apply_metadata).
    atp.flags |= lt::torrent_flags::upload_mode;
  }
  const bool is_private = layout && layout->is_private;
  if (!is_private)
    for (const auto& t : impl->options.extra_trackers) atp.trackers.push_back(t);
  atp.save_path = spec.save_path.string();
  if (impl->options.peer_limit > 0)
    atp.max_connections = static_cast<int>(std::min<std::uint32_t>(impl->options.peer_limit, INT_MAX));
  atp.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  atp.flags |= lt::torrent_flags::duplicate_is_error;
  // A magnet reaches no peer (so gets no metadata) before its storage is held.
  const bool magnet = !atp.ti;
  if (magnet) atp.flags |= lt::torrent_flags::paused;
  const auto hash = hash_hex(atp.ti ? atp.ti->info_hashes().get_best() : atp.info_hashes.get_best());

  std::unique_lock lock(impl->mutex);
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
      h.move_storage(atp.save_path);
      if (spec.selection) {
        if (auto* l = impl->layout_for(hash, h)) {
          h.prioritize_files(priorities_for(*l, *spec.selection));
          impl->revise(*l);
        } else {
          impl->pending_selection[hash] = *spec.selection;
        }
      }
      h.resume();
      return {AddOutcome::Kind::added, hash, atp.save_path, {}};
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
    return {AddOutcome::Kind::already_present, hash, existing.status(lt::torrent_handle::query_save_path).save_path, {}};
  }
  if (ec) return {AddOutcome::Kind::failed, {}, {}, ec.message()};
  if (layout) {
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
  return {AddOutcome::Kind::added, hash, spec.save_path.string(), {}};
}

std::optional<TorrentSnapshot> Engine::stats(std::string_view info_hash, std::uint64_t files_known) {
  std::shared_lock live(impl->alive);
  if (!impl->session) return std::nullopt;
  const auto h = impl->find(info_hash);
  if (!h.is_valid()) return std::nullopt;
  const auto st = h.status(lt::torrent_handle::query_name);
  TorrentSnapshot s;
  const auto hash = hash_hex(h.info_hashes().get_best());
  std::lock_guard lock(impl->mutex);
  if (st.has_metadata) {
    if (const auto* layout = impl->layout_for(hash, h)) {
      s.files_revision = layout->revision;
      if (files_known != kWithoutFiles && files_known != layout->revision) {
        const auto prio = h.get_file_priorities();
        s.files = layout->info.files;
        for (auto& f : s.files)
          f.selected = f.index >= prio.size() || prio[f.index] != lt::dont_download;
      }
      if (!layout->info.name.empty()) s.name = layout->info.name;
    }
  }
  if (const auto r = impl->refused.find(hash); r != impl->refused.end()) s.error = r->second;
  else if (st.errc) s.error = st.errc.message();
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
  h.unset_flags(lt::torrent_flags::auto_managed);
  h.pause();
  h.save_resume_data(lt::torrent_handle::save_info_dict);
}

void Engine::resume_if_paused(std::string_view info_hash) {
  std::shared_lock live(impl->alive);
  if (!impl->session) return;
  const auto h = impl->find(info_hash);
  if (!h.is_valid()) return;
  const auto hash = hash_hex(h.info_hashes().get_best());
  // Under the lock, so that apply_metadata's verdict cannot come in between.
  std::lock_guard lock(impl->mutex);
  // A refused torrent stays paused (a retry of its record must not set it going again); a
  // magnet whose names are not checked yet stays in upload mode.
  if (impl->refused.contains(hash)) return;
  if (impl->unchecked.contains(hash)) h.unset_flags(lt::torrent_flags::auto_managed);
  else h.unset_flags(lt::torrent_flags::auto_managed | lt::torrent_flags::upload_mode);
  if (h.flags() & lt::torrent_flags::paused) h.resume();
}

void Engine::remove(std::string_view info_hash, bool delete_files, std::function<void()> done) {
  std::shared_lock live(impl->alive);
  const auto h = impl->session ? impl->find(info_hash) : lt::torrent_handle{};
  if (!h.is_valid()) {
    live.unlock();
    done();
    return;
  }
  {
    std::lock_guard lock(impl->mutex);
    const auto hash = hash_hex(h.info_hashes().get_best());
    // A refused torrent, or one whose names are not checked yet, made nothing on disk: what its
    // own names would delete is not its.
    if (impl->refused.contains(hash) || impl->unchecked.contains(hash)) delete_files = false;
    impl->delete_waiters.push_back({hash, delete_files, std::move(done)});
  }
  impl->session->remove_torrent(h, delete_files ? lt::session::delete_files : lt::remove_flags_t{});
}

std::uint64_t Engine::fetch_metadata(const std::string& magnet, std::function<void(InfoResult)> done) {
  std::shared_lock live(impl->alive);
  if (!impl->session) {
    live.unlock();
    done(InfoResult{std::nullopt, std::string(kSessionStopped)});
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
        for (const auto& f : info.files) info.total += f.size;
      }
      done(InfoResult{info, {}});
      return 0;
    }
    impl->fetches[id] = {hash, std::move(done)};
    return id;
  }
  // Its storage is held for good: a preview lays nothing out, here or anywhere.
  atp.save_path = (impl->options.state_dir / "probe").string();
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
  impl->gate->hold(probe);
  probe.resume();
  impl->probes.insert(hash);
  impl->fetches[id] = {hash, std::move(done)};
  return id;
}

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
  done(InfoResult{std::nullopt, std::string(kMetadataTimeout)});
}

InfoResult Engine::info_for_bytes(std::string_view bytes) {
  std::shared_lock live(impl->alive);
  if (!impl->session) return {std::nullopt, std::string(kSessionStopped)};
  auto result = parse_torrent_file(bytes);
  if (!result.info) return result;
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
  pack.set_int(lt::settings_pack::download_rate_limit, engine_rate_limit(download));
  pack.set_int(lt::settings_pack::upload_rate_limit, engine_rate_limit(upload));
  impl->session->apply_settings(std::move(pack));
}

void Engine::checkpoint() {
  std::shared_lock live(impl->alive);
  if (!impl->session) return;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(impl->mutex);
    if (now - impl->last_checkpoint < impl->times.resume_save_interval) return;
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
  impl->session->pause();
  std::unique_lock lock(impl->mutex);
  int asked = 0;
  for (const auto& h : impl->session->get_torrents()) {
    if (!h.torrent_file() && !h.is_valid()) continue;
    if (impl->probes.contains(hash_hex(h.info_hashes().get_best()))) continue;
    h.save_resume_data(lt::torrent_handle::flush_disk_cache | lt::torrent_handle::save_info_dict);
    ++asked;
  }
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

void Engine::close() {
  std::unique_lock closing(impl->alive);
  if (!impl->session) return;
  impl->session->set_alert_notify([] {});
  {
    auto proxy = impl->session->abort();
    impl->session.reset();
  }
  logger()->info("torrent session stopped");
}

}  // namespace velloran::torrent
