#include <array>
#include <fstream>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <sstream>
#include <thread>
#include <variant>

#include "strings/ascii_case.h"
#include "strings/white_space.h"
#include "categories/categories.h"
#include "checksum/checksum.h"
#include "http/probe.h"
#include "log/address.h"
#include "log/log.h"
#include "manager/operations.h"
#include "media/command_line.h"
#include "safe_path/sanitize.h"
#include "json/utf8.h"
#include "store/download_clean.h"
#include "store/download_id.h"
#include "store/download_value.h"
#include "url/form_urlencoded.h"
#include "platform/child_process.h"
#include "url/percent_encoding.h"
#include "torrent/types.h"
#include "url/url.h"
#include "validate/format_selection.h"
#include "validate/link.h"

namespace velloran {

namespace {

constexpr std::array<std::string_view, 7> kKeptHeaders{"accept",        "origin",          "referer", "user-agent",
                                                       "authorization", "accept-language", "x-requested-with"};
constexpr std::array<std::string_view, 5> kAudioFormats{"mp3", "m4a", "wav", "opus", "flac"};

struct Link {
  std::string text;
  DownloadKind kind = DownloadKind::Http;
};
std::variant<Link, std::string> check_link(std::string_view raw) {
  auto parsed = parse_link(raw);
  if (const auto* error = std::get_if<LinkError>(&parsed)) return std::string(link_error_message(*error));
  const auto& ok = std::get<ParsedLink>(parsed);
  return Link{ok.url.href(), ok.kind};
}

bool clean_header_value(std::string_view v, std::size_t max) {
  return v.size() <= max && v.find('\0') == std::string_view::npos && v.find('\n') == std::string_view::npos &&
         v.find('\r') == std::string_view::npos;
}

std::vector<JarCookie> valid_jar_cookies(const std::vector<JarCookie>& jar) {
  auto no_controls = [](std::string_view s) {
    for (char c : s)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    return true;
  };
  std::vector<JarCookie> out;
  for (const auto& c : jar) {
    if (out.size() >= 400) break;
    bool domain_ok = !c.domain.empty() && c.domain.size() <= 253;
    for (char ch : c.domain) domain_ok = domain_ok && (std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '-');
    if (c.name.empty() || c.name.size() > 256 || c.value.size() > 8192 || !domain_ok || c.path.size() > 1024) continue;
    if (!no_controls(c.name) || !no_controls(c.value) || !no_controls(c.path)) continue;
    out.push_back(c);
  }
  return out;
}

std::optional<std::string> magnet_name(const Url& url) {
  if (!url.query()) return std::nullopt;
  std::optional<std::string> xt;
  for (const auto& [k, v] : velloran::url::parse_form_urlencoded(*url.query())) {
    if (k == "dn" && !v.empty()) return v;
    if (k == "xt" && !xt) xt = v;
  }
  if (xt) {
    const auto colon = xt->rfind(':');
    return "torrent-" + xt->substr(colon == std::string::npos ? 0 : colon + 1, 10);
  }
  return std::nullopt;
}

// The first `max` characters of UTF-8 text, never cutting inside one.
std::string cut_characters(const std::string& s, std::size_t max) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (count++ == max) return s.substr(0, i);
  }
  return s;
}

constexpr std::string_view kChooseAFile = "No file of this torrent is chosen: choose at least one file to download";

}  // namespace

std::optional<std::filesystem::path> require_absolute_dir(std::string_view text) {
  std::filesystem::path p{std::string(text)};
  if (!p.is_absolute()) return std::nullopt;
  for (const auto& part : p)
    if (part == "..") return std::nullopt;
  return p;
}

AddResult add_request(Manager& manager, AddRequest req, std::optional<std::string> on_duplicate, bool start_queue) {
  const Settings settings = *manager.store->settings.read();
  const std::string duplicate_rule = on_duplicate.value_or(settings.onDuplicate);
  auto log = log::get("velloran_lib::manager");
  std::string link;
  DownloadKind kind = DownloadKind::Http;
  std::optional<std::string> torrent_file;
  if (req.url.starts_with("torrent-file:")) {
    const std::filesystem::path path = req.url.substr(13);
    std::error_code ec;
    const auto st = std::filesystem::symlink_status(path, ec);
    bool ok = !ec && std::filesystem::is_regular_file(st) && require_absolute_dir(path.string()) &&
              path.lexically_normal().string().starts_with((manager.torrentsDir.lexically_normal() / "").string());
    if (!ok) return {std::nullopt, "Invalid torrent file"};
    link = path.string();
    kind = DownloadKind::Torrent;
    torrent_file = link;
  } else {
    auto checked = check_link(req.url);
    if (const auto* error = std::get_if<std::string>(&checked)) return {std::nullopt, *error};
    const auto& parsed = std::get<Link>(checked);
    link = parsed.text;
    kind = req.kind.value_or(parsed.kind);
  }
  // A choice of files is the user's: none chosen is not "all of them", and a file the torrent
  // does not have is not quietly left out. The files of a stored .torrent are known now; a
  // magnet's or a fetched link's only once its metadata has come, when the session refuses
  // such a choice the same way.
  // A stored .torrent added without a name of the user's is named after the torrent itself.
  std::string torrent_bytes;
  std::optional<std::string> torrent_name;
  if (kind == DownloadKind::Torrent && torrent_file && (req.torrentSelection || (!req.fileName && !req.title))) {
    std::ifstream in(*torrent_file, std::ios::binary);
    std::ostringstream read;
    read << in.rdbuf();
    torrent_bytes = read.str();
    if (!req.fileName && !req.title) torrent_name = torrent::own_name_of_torrent(torrent_bytes);
  }
  if (kind == DownloadKind::Torrent && req.torrentSelection) {
    if (req.torrentSelection->empty()) return {std::nullopt, std::string(kChooseAFile)};
    if (torrent_file) {
      const auto parsed = torrent::parse_torrent_file(torrent_bytes);
      if (parsed.info) {
        // The indexes the preview listed (the engine's own, which need not be contiguous).
        std::set<std::uint64_t> listed;
        for (const auto& f : parsed.info->files) listed.insert(f.index);
        for (const auto i : *req.torrentSelection)
          if (!listed.contains(i)) return {std::nullopt, torrent::no_such_file(i)};
      }
    }
  }
  const auto req_format = req.media ? req.media->format : std::nullopt;
  const auto req_audio = req.media ? req.media->audioFormat : std::nullopt;
  if (duplicate_rule == "skip") {
    for (;;) {
      std::optional<Download> present;
      {
        auto list = manager.store->downloads.write();
        manager.add_index.sync(*list, list.writes());
        // Only a link already in the list is worth a walk through it.
        if (manager.add_index.has_link(link))
          for (const auto& d : *list)
            if (d.url == link && d.status != DownloadStatus::Failed && d.media.format == req_format &&
                d.media.audioFormat == req_audio) {
              present = d;
              break;
            }
      }
      if (!present) break;
      bool told = true;
      if (start_queue) {
        std::lock_guard jobs(manager.jobs_mutex);
        told = !manager.unannounced.contains(present->id);
      }
      // Announced, or withdrawn since the look (which takes it out of the list first). A batch
      // hands back what it finds: it may be one of the batch's own, which only the batch's
      // commit writes.
      if (told && find_download(*manager.store, present->id)) {
        log->info("duplicate link skipped (setting): {}", present->id);
        return {*present, {}};
      }
      // The record of an add whose commit is still being written: the answer waits for what
      // that commit makes of it (announced, or withdrawn and this link added anew), so that it
      // never hands back a record that is not on disk.
      if (!told) {
        (void)persist_downloads_now(*manager.store);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  std::optional<std::string> page_url;
  if (req.pageUrl) {
    const auto page = check_link(*req.pageUrl);
    if (const auto* p = std::get_if<Link>(&page)) page_url = p->text;
  }

  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : req.headers) {
    const auto key = ascii_lower(trim_white_space(name));
    if (std::find(kKeptHeaders.begin(), kKeptHeaders.end(), key) == kKeptHeaders.end()) continue;
    if (!clean_header_value(value, 4096)) continue;
    headers[key] = std::string(trim_white_space(value));
  }
  if (!headers.contains("referer") && page_url) headers["referer"] = *page_url;
  // A site login is not copied here: the transfer adds it to each request from the settings.

  MediaChoice media;
  if (req.media) {
    media = *req.media;
    if (media.format) {
      auto f = accept_format_selection(*media.format);
      if (!f) return {std::nullopt, "Invalid format selection"};
      // One download is one file: "137,140" would make the engine fetch two.
      if (media::selection_shape(*f).several_files) return {std::nullopt, std::string(media::kSeveralFilesSentence)};
      media.format = std::move(*f);
    }
    if (media.audioFormat &&
        std::find(kAudioFormats.begin(), kAudioFormats.end(), *media.audioFormat) == kAudioFormats.end())
      return {std::nullopt, "Invalid audio format"};
    if (media.audioKbps) media.audioKbps = std::clamp<std::uint32_t>(*media.audioKbps, 64, 320);
  }
  std::optional<Checksum> checksum;
  if (req.checksum && req.checksum->expected) {
    const auto spec = parse_checksum_spec(req.checksum->algo, *req.checksum->expected);
    if (!spec) return {std::nullopt, "Checksum must be MD5, SHA-1, SHA-256 or SHA-512 in hex"};
    checksum = Checksum{spec->first, spec->second, std::nullopt, std::nullopt};
  }

  const bool audio_label = media.label && media.label->size() > 4 && media.label->starts_with("Audio");
  std::string name;
  if (req.fileName) {
    name = *req.fileName;
  } else if (kind == DownloadKind::Media && req.title) {
    name = sanitize_title(*req.title);
  } else if (kind == DownloadKind::Torrent && req.title) {
    name = *req.title;
  } else if (torrent_name) {
    name = *torrent_name;
  } else if (const auto url = Url::parse(link); !url) {
    name = "download";
  } else if (url->scheme() == "magnet") {
    name = magnet_name(*url).value_or(file_name_from_url(link).value_or("download"));
  } else {
    name = file_name_from_url(link).value_or("download");
  }
  if (kind == DownloadKind::Media) {
    const std::string ext = media.audioFormat ? *media.audioFormat : audio_label ? "m4a" : "mp4";
    name = sanitize_file_name(name);
    while (name.size() > ext.size() + 1 && name.ends_with("." + ext)) name.resize(name.size() - ext.size() - 1);
    name += "." + ext;
  }
  name = sanitize_file_name(name);

  Category category = Category::Other;
  if (kind == DownloadKind::Torrent) category = Category::Torrents;
  else if (kind == DownloadKind::Media)
    category = media.audioFormat || (media.label && media.label->starts_with("Audio")) ? Category::Music : Category::Video;
  else category = category_of_extension(url_extension(name)).value_or(Category::Other);

  std::filesystem::path dir;
  if (req.dir && require_absolute_dir(*req.dir)) {
    dir = *req.dir;
  } else {
    const auto naming = naming_settings(*manager.store->settings.read());
    dir = naming.sort_into_categories ? category_folder(naming, category) : std::filesystem::path(naming.download_dir);
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return {std::nullopt, "Cannot create folder " + dir.string() + ": " + ec.message()};
  if (kind == DownloadKind::Torrent)
    while (name.size() > 8 && name.ends_with(".torrent")) name.resize(name.size() - 8);

  // The name becomes a file name and a text of the list: what cannot be written as it is
  // is changed here, before the unique name is chosen, not later on the way to the file.
  json::repair_utf8(name);

  Download d;
  d.id = new_download_id();
  d.kind = kind;
  d.url = kind == DownloadKind::Torrent && torrent_file ? "torrent-file:" + link : link;
  d.pageUrl = page_url;
  d.dir = dir.string();
  d.category = category;
  d.status = req.startPaused ? DownloadStatus::Paused : DownloadStatus::Queued;
  d.total = kind == DownloadKind::Media ? req.sizeHint.value_or(0) : 0;
  const auto conns = req.connections.value_or(settings.connectionsPerDownload);
  d.maxConnections = std::clamp<std::uint32_t>(conns, 1, 32);
  d.createdAt = manager.now_ms();
  d.priority = manager.now_ms();
  d.queue = req.queue == "scheduled" ? "scheduled" : "main";
  d.headers = std::move(headers);
  if (req.cookies && !req.cookies->empty() && req.cookies->size() <= 16384 && clean_header_value(*req.cookies, 16384))
    d.cookies = req.cookies;
  d.media = media;
  if (kind == DownloadKind::Torrent && req.torrentSelection)
    for (const auto i : *req.torrentSelection) d.torrentFiles.push_back({i, "", 0, true});
  d.checksum = checksum;
  if (req.thumbnail && req.thumbnail->starts_with("https://")) d.thumbnail = req.thumbnail;
  // A torrent added without a name of the user's is named by the program: a placeholder (a
  // magnet's display name, "torrent-<hash>", "download") until the torrent's own names are known.
  d.autoName = !req.fileName && (kind == DownloadKind::Http || (kind == DownloadKind::Torrent && !req.title));
  d.torrentFile = torrent_file;
  if (req.cookieJar) d.cookieJar = valid_jar_cookies(*req.cookieJar);
  d.description = req.description.value_or("");

  // The unique name is chosen, the record inserted and journalled under one hold of the write
  // lock, so two adds at once never share a target. Until it is announced no queue run starts
  // it: the page hears of it, from the add or from its start, only once it is on disk.
  {
    std::lock_guard jobs(manager.jobs_mutex);
    manager.unannounced.insert(d.id);
  }
  std::uint64_t after = 0;
  {
    auto list = manager.store->downloads.write();
    manager.add_index.sync(*list, list.writes());
    const auto target = manager.add_index.unique_target(*list, dir, name);
    d.fileName = target.has_filename() ? target.filename().string() : name;
    d.title = cut_characters(req.title ? *req.title : d.fileName, 300);
    clean_download(d);
    list->insert(list->begin(), d);
    manager.add_index.note_added(d);
    after = journal_record(*manager.store, d);
  }
  static constexpr std::array<std::string_view, 3> kind_names{"Http", "Media", "Torrent"};
  log->info("added {} {} {}", d.id, kind_names[static_cast<int>(kind)], log::loggable_address(d.url));
  if (start_queue) {
    if (const auto failure = commit_journal(*manager.store, after)) {
      withdraw_added(manager, {d.id});
      return {std::nullopt, not_saved_text(*failure)};
    }
    announce_added(manager, {d.id});
    start_queued(manager);
  }
  return {d, {}, true, after};
}

void withdraw_added(Manager& manager, const std::vector<std::string>& ids) {
  const std::unordered_set<std::string> gone(ids.begin(), ids.end());
  {
    // A write guard of its own: the add index is built again from the list at the next add.
    auto list = manager.store->downloads.write();
    std::erase_if(*list, [&](const Download& d) { return gone.contains(d.id); });
    // A save that read them already reads the list again.
    ++manager.store->putBacks;
  }
  std::lock_guard jobs(manager.jobs_mutex);
  for (const auto& id : ids) manager.unannounced.erase(id);
}

void announce_added(Manager& manager, const std::vector<std::string>& ids) {
  std::lock_guard announcing(manager.announce_mutex);
  {
    std::lock_guard jobs(manager.jobs_mutex);
    for (const auto& id : ids) manager.unannounced.erase(id);
  }
  // Each as it now is, in the order they were added: a change since (a pause, a removal) was
  // announced already or comes after this.
  std::unordered_map<std::string, nlohmann::json> now;
  {
    const std::unordered_set<std::string> wanted(ids.begin(), ids.end());
    const auto list = manager.store->downloads.read();
    for (const auto& d : *list)
      if (wanted.contains(d.id)) now.emplace(d.id, download_to_value(d));
  }
  for (const auto& id : ids)
    if (const auto it = now.find(id); it != now.end()) manager.emit("download:upsert", it->second);
}

}  // namespace velloran
