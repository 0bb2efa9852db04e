// The name and layout rules over a torrent's metadata.
#include "torrent/layout.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "safe_path/sanitize.h"
#include "safe_path/unique_path.h"
#include "strings/ascii_case.h"
#include "torrent/engine.h"
#include "torrent/names.h"

namespace velloran::torrent {
namespace {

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

}  // namespace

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
    out.error_code = TorrentError::hostile_paths;
    out.error = error_sentence(out.error_code);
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
          out.error_code = TorrentError::hostile_paths;
          out.error = error_sentence(out.error_code);
          return out;
        }
        samples.push_back(part);
      }
      if (path.list_size() > 0) deepest_folder = std::max(deepest_folder, static_cast<std::size_t>(path.list_size() - 1));
    }
  }
  if (deepest_folder > kMaxFolderDepth) {
    out.error_code = TorrentError::too_deep;
    out.error = error_sentence(out.error_code);
    return out;
  }
  const auto encoding = names_encoding(declared_encoding, samples);
  std::string name = sanitize_file_name(decode_name(raw_name, node_optional(info, "name.utf-8"), encoding));
  if (raw_name.empty() && !node_optional(info, "name.utf-8")) name = "torrent";
  out.info.name = name;

  const bool multi = files && files.list_size() == count;
  // One file and no folder: a version-1 torrent without a file list, or a version-2 one whose
  // file tree holds one file at its top (the engine lists a pad file after it when its size is
  // no whole number of pieces, and pad files are not the torrent's).
  std::vector<lt::file_index_t> real;
  for (const auto i : fs.file_range())
    if (!fs.pad_file_at(i)) real.push_back(i);
  if (!files && real.size() == 1) {
    const std::filesystem::path only = fs.file_path(real.front());
    out.single = count == 1 || std::distance(only.begin(), only.end()) == 1;
  }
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
    } else if (out.single && count == 1) {
      add_part(raw_name.empty() ? std::string("torrent-content") : name);
    } else if (out.single) {
      // A version-2 file: its name is UTF-8 by the format and checked above.
      add_part(fs.file_path(i));
    } else {
      // A version-2 torrent: its names are UTF-8 by the format and checked above; the engine's
      // path inside the torrent's folder is used, each component made safe.
      const std::filesystem::path p = fs.file_path(i);
      bool first = true;
      for (const auto& c : p) {
        if (first) {
          first = false;
          continue;  // the torrent's own folder
        }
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
    out.disk_paths[i] = shown;
  }
  return out;
}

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
  if (!out.layout.error.empty()) {
    out.error = out.layout.error;
    out.error_code = out.layout.error_code;
  }
  return out;
}

bool is_saved(const Layout& layout, std::uint64_t i) {
  return i < layout.pad.size() && !layout.pad[i] && !layout.link[i];
}

std::string root_name(const Layout& layout, std::string_view root) {
  std::string safe = root.empty() ? std::string() : sanitize_file_name(std::string(root));
  if (safe.empty() || safe == "." || safe == "..") {
    if (layout.single && !layout.disk_paths.empty()) return layout.disk_paths.begin()->second;
    return layout.info.name;
  }
  return safe;
}

std::string placed_root(const Layout& layout, std::string_view given, bool& check_free) {
  const std::string safe = given.empty() ? std::string() : sanitize_file_name(std::string(given));
  const std::string torrents = root_name(layout, {});
  std::string out = safe;
  if (safe.empty() || safe == layout.info.name) {
    out = torrents;
  } else if (const auto dot = torrents.rfind('.'); layout.single && dot != std::string::npos && dot > 0) {
    const std::string extension = torrents.substr(dot);
    // "Movie.MKV" already ends in the file's ".mkv": extensions are compared without case.
    if (safe.size() <= extension.size() || !ascii_iequals(std::string_view(safe).substr(safe.size() - extension.size()), extension))
      out = sanitize_file_name(safe + extension);
  }
  check_free = out != safe;
  return out;
}

std::string path_on_disk(const Layout& layout, const std::string& root, lt::file_index_t i) {
  const auto it = layout.disk_paths.find(i);
  if (it == layout.disk_paths.end()) return {};
  return layout.single ? root : root + "/" + it->second;
}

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

void describe_files(const Layout& layout, const std::optional<std::vector<std::uint64_t>>& selection,
                    const std::string& root, lt::add_torrent_params& atp) {
  atp.file_priorities = saved_priorities(layout, selection);
  for (const auto& [index, path] : layout.disk_paths) {
    const auto placed = path_on_disk(layout, root, index);
    if (atp.ti->files().file_path(index) != placed) atp.renamed_files[index] = placed;
  }
}

std::vector<LaidOutFile> layout_for_add(std::string_view bytes, std::string& error) {
  auto parsed = parse_bytes(bytes);
  if (!parsed.error.empty()) {
    error = parsed.error;
    return {};
  }
  lt::add_torrent_params atp;
  atp.ti = std::make_shared<lt::torrent_info>(*parsed.ti);
  describe_files(parsed.layout, std::nullopt, root_name(parsed.layout, {}), atp);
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

std::optional<std::string> own_name_of_torrent(std::string_view bytes) {
  auto parsed = parse_bytes(bytes);
  if (!parsed.error.empty()) return std::nullopt;
  return root_name(parsed.layout, {});
}

InfoResult parse_torrent_file(std::string_view bytes) {
  auto parsed = parse_bytes(bytes);
  if (!parsed.error.empty()) return {std::nullopt, parsed.error, parsed.error_code};
  return {parsed.layout.info, {}};
}

}  // namespace velloran::torrent
