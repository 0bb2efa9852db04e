// The download list commands: listing, adding, pausing and resuming, the queue, notes,
// re-adding, opening files and folders, and link list files.
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

#include "batch/find_links.h"
#include "commands/add_request_reader.h"
#include "commands/bodies.h"
#include "strings/ascii_case.h"
#include "strings/text_cut.h"
#include "commands/list_file.h"
#include "json/writer.h"
#include "manager/manager.h"
#include "manager/operations.h"
#include "store/download_value.h"
#include "store/download_write.h"
#include "strings/white_space.h"
#include "text/decode.h"

namespace velloran::commands {
namespace {

std::string download_text(const Download& d) {
  std::string out;
  serialize_download(d, out);
  return out;
}

struct AddManyResult {
  std::uint64_t added = 0;
  std::vector<std::string> errors;
};

std::string serialize_add_many_result(const AddManyResult& r) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("added");
  w.u64(r.added);
  w.key("errors");
  w.begin_array();
  for (const auto& e : r.errors) w.string(e);
  w.end_array();
  w.end_object();
  return out;
}

AddManyResult add_all(Manager& m, std::vector<AddRequest> requests) {
  AddManyResult result;
  const std::size_t left_out = requests.size() > kMaxListLinks ? requests.size() - kMaxListLinks : 0;
  if (left_out > 0) requests.resize(kMaxListLinks);
  std::vector<std::string> ids;
  std::vector<std::string> urls;
  std::uint64_t after = 0;
  for (auto& req : requests) {
    const std::string url = req.url;
    auto added = add_request(m, std::move(req), std::nullopt, false);
    if (added.download) ++result.added;
    else result.errors.push_back(url + ": " + added.error);
    if (added.inserted) {
      urls.push_back(url);
      ids.push_back(added.download->id);
      after = std::max(after, added.after);
    }
  }
  // One write, one announcement and one start for the whole batch, all before the answer: an
  // added link is on disk by the time anyone hears of it.
  if (!ids.empty()) {
    if (const auto failure = commit_journal(*m.store, after)) {
      // None of them is on disk: none is added, and each link says why.
      withdraw_added(m, ids);
      result.added -= ids.size();
      for (const auto& url : urls) result.errors.push_back(url + ": " + not_saved_text(*failure));
    } else {
      announce_added(m, ids);
      start_queued(m);
    }
  }
  // Said after the links that failed, as those links come after them.
  if (left_out > 0)
    result.errors.push_back(std::to_string(left_out) + (left_out == 1 ? " more link was" : " more links were") +
                            " not added: at most " + std::to_string(kMaxListLinks) + " are added at once");
  return result;
}

struct Located {
  std::optional<std::filesystem::path> path;
  std::string error;
  Download record;
};

// The file of a download, refused unless its name is one plain path component inside `dir`.
Located locate_download_file(Manager& m, const std::string& id) {
  Located out;
  auto d = find_download(*m.store, id);
  if (!d) {
    out.error = "Download not found";
    return out;
  }
  out.record = *d;
  const std::filesystem::path dir(d->dir);
  const std::filesystem::path name(d->fileName);
  const bool one_component = !d->fileName.empty() && name.is_relative() && !name.has_parent_path() &&
                             d->fileName != "." && d->fileName != "..";
  const auto joined = (dir / name).lexically_normal();
  // A folder written with a closing "/" (typed, or from the settings) ends in an empty
  // component that the joined path does not have.
  auto base = dir.lexically_normal();
  if (!base.has_filename() && base.has_relative_path()) base = base.parent_path();
  const bool inside = std::mismatch(base.begin(), base.end(), joined.begin(), joined.end()).first == base.end();
  if (!one_component || !inside) {
    out.error = "Invalid path";
    return out;
  }
  out.path = joined;
  return out;
}

bool program_like(const std::filesystem::path& path, const struct stat& st, bool is_link) {
  static constexpr std::string_view kPrograms[] = {
      "exe", "msi", "bat", "cmd", "ps1", "scr", "com", "vbs", "jar", "app", "pkg", "dmg", "lnk", "hta", "msix", "js",
      // Programs and installers of this desktop.
      "desktop", "sh", "bash", "zsh", "csh", "ksh", "fish", "run", "bin", "appimage", "deb", "rpm", "py", "pl",
      "rb", "flatpak", "flatpakref", "snap", "command"};
  std::string ext = ascii_lower(path.extension().string());
  if (!ext.empty()) ext.erase(0, 1);
  if (std::find(std::begin(kPrograms), std::end(kPrograms), ext) != std::end(kPrograms)) return true;
  return is_link || S_ISDIR(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

}  // namespace

// The notices about the data files posted so far, oldest first.
Outcome list_notices(Context& c) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& n : c.m->store->notices.all()) {
    w.begin_object();
    w.key("serial");
    w.u64(n.serial);
    w.key("title");
    w.string(n.title);
    w.key("text");
    w.string(n.text);
    w.end_object();
  }
  w.end_array();
  return Outcome::value(std::move(out));
}

Outcome list_downloads(Context& c) {
  // Without arguments, every record. The small windows, which show a few records of a list that
  // can hold thousands, name the ids or the statuses they want: the records that pass, in list
  // order, are what they would have kept of the whole list.
  const Args args = c.args();
  const auto ids = args.optional_text_list("ids");
  const auto statuses = args.optional_text_list("statuses");
  const auto wanted = [&](const Download& d) {
    if (ids && std::find(ids->begin(), ids->end(), d.id) == ids->end()) return false;
    return !statuses || std::find(statuses->begin(), statuses->end(), to_text(d.status)) != statuses->end();
  };
  // Written straight from the list under its read lock: a copy of ten thousand records first
  // would cost as much again, and leave that much freed memory behind in the allocator.
  std::string out;
  {
    const auto list = c.m->store->downloads.read();
    if (!ids && !statuses) out.reserve(list->size() * 1024 + 2);
    out.push_back('[');
    bool first = true;
    for (const Download& d : *list) {
      if (!wanted(d)) continue;
      if (!first) out.push_back(',');
      first = false;
      serialize_download(d, out);
    }
  }
  out.push_back(']');
  return Outcome::value(std::move(out));
}

Outcome add_download(Context& c) {
  const Args args = c.args();
  auto read = read_add_request<AddRequest>(args.value("req"));
  if (auto* error = std::get_if<std::string>(&read)) args.fail("req", *error);
  auto added = add_request(*c.m, std::move(std::get<AddRequest>(read)));
  if (!added.download) return Outcome::failure(added.error);
  persist_downloads_now(*c.m->store);
  return Outcome::value(download_text(*added.download));
}

Outcome add_many(Context& c) {
  const Args args = c.args();
  const auto& value = args.value("reqs");
  if (!value.is_array()) args.fail("reqs", invalid_type(value, "a sequence"));
  std::vector<AddRequest> requests;
  requests.reserve(value.size());
  for (const auto& item : value) {
    auto read = read_add_request<AddRequest>(item);
    if (auto* error = std::get_if<std::string>(&read)) args.fail("reqs", *error);
    requests.push_back(std::move(std::get<AddRequest>(read)));
  }
  return Outcome::value(serialize_add_many_result(add_all(*c.m, std::move(requests))));
}

Outcome pause(Context& c) {
  const std::string id = c.args().text("id");
  pause_download(*c.m, id);
  return Outcome::null();
}

Outcome resume(Context& c) {
  const std::string id = c.args().text("id");
  if (auto not_saved = resume_download(*c.m, id)) return Outcome::failure(std::move(*not_saved));
  return Outcome::null();
}

Outcome pause_all(Context& c) {
  pause_all_downloads(*c.m);
  return Outcome::null();
}

Outcome resume_all(Context& c) {
  resume_all_downloads(*c.m);
  return Outcome::null();
}

Outcome move_up(Context& c) {
  const std::string id = c.args().text("id");
  std::int64_t smallest = std::numeric_limits<std::int64_t>::max();
  {
    const auto list = c.m->store->downloads.read();
    for (const auto& d : *list) smallest = std::min(smallest, d.priority);
  }
  // The smallest priority may already be the lowest value; it then stays there.
  const std::int64_t target = smallest == std::numeric_limits<std::int64_t>::min() ? smallest : smallest - 1;
  std::string not_saved;
  (void)update_and_announce(*c.m, id, [&](Download& d) { d.priority = target; }, &not_saved);
  if (!not_saved.empty()) return Outcome::failure(std::move(not_saved));
  return Outcome::null();
}

Outcome set_queue(Context& c) {
  const Args args = c.args();
  const std::string id = args.text("id");
  const std::string queue = args.text("queue") == "scheduled" ? "scheduled" : "main";
  std::string not_saved;
  (void)update_and_announce(*c.m, id, [&](Download& d) { d.queue = queue; }, &not_saved);
  if (!not_saved.empty()) return Outcome::failure(std::move(not_saved));
  start_queued(*c.m);
  return Outcome::null();
}

Outcome set_description(Context& c) {
  const Args args = c.args();
  const std::string id = args.text("id");
  const std::string description(first_chars(trim_white_space(args.text("description")), 500));
  std::string not_saved;
  if (!update_and_announce(*c.m, id, [&](Download& d) { d.description = description; }, &not_saved))
    return Outcome::failure(not_saved.empty() ? std::string("Download not found") : std::move(not_saved));
  return Outcome::null();
}

Outcome redownload(Context& c) {
  const std::string id = c.args().text("id");
  auto d = find_download(*c.m->store, id);
  if (!d) return Outcome::failure("Download not found");
  AddRequest req;
  req.url = d->url;
  req.pageUrl = d->pageUrl;
  req.title = d->title;
  req.cookies = d->cookies;
  req.thumbnail = d->thumbnail;
  req.headers = d->headers;
  req.kind = d->kind;
  if (!d->description.empty()) req.description = d->description;
  if (d->kind == DownloadKind::Media) req.media = d->media;
  req.connections = 0;
  // The duplicate rule for this one add is "copy", so the old record is never handed back. It is
  // passed to the add: the live setting, which other adds may read meanwhile, stays untouched.
  auto added = add_request(*c.m, std::move(req), "copy");
  if (!added.download) return Outcome::failure(added.error);
  persist_downloads_now(*c.m->store);
  return Outcome::value(download_text(*added.download));
}

Outcome open_file(Context& c) {
  const std::string id = c.args().text("id");
  auto located = locate_download_file(*c.m, id);
  if (!located.path) return Outcome::failure(located.error);
  struct stat st {};
  if (::lstat(located.path->c_str(), &st) != 0) return Outcome::failure("The file is not on disk any more");
  const bool is_link = S_ISLNK(st.st_mode);
  if (is_link && ::stat(located.path->c_str(), &st) != 0) return Outcome::failure("The file is not on disk any more");
  // Programs, scripts and installers are shown, never run from here.
  if (program_like(*located.path, st, is_link)) {
    if (auto error = c.desktop().reveal_in_folder(located.path->string())) return Outcome::failure(*error);
    return Outcome::value("\"revealed\"");
  }
  if (auto error = c.desktop().open_path(located.path->string())) return Outcome::failure(*error);
  return Outcome::value("\"opened\"");
}

Outcome show_in_folder(Context& c) {
  const std::string id = c.args().text("id");
  auto located = locate_download_file(*c.m, id);
  if (!located.path) return Outcome::failure(located.error);
  std::error_code ec;
  const bool exists = std::filesystem::exists(std::filesystem::symlink_status(*located.path, ec));
  const std::string target = exists ? located.path->string() : located.record.dir;
  if (auto error = c.desktop().reveal_in_folder(target)) return Outcome::failure(*error);
  return Outcome::null();
}

Outcome open_download_folder(Context& c) {
  const std::string dir = c.m->store->settings.read()->downloadDir;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (auto error = c.desktop().open_path(dir)) return Outcome::failure(*error);
  return Outcome::null();
}

Outcome open_with(Context& c) {
  const std::string id = c.args().text("id");
  auto located = locate_download_file(*c.m, id);
  if (!located.path) return Outcome::failure(located.error);
  struct stat st {};
  if (::lstat(located.path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Outcome::failure("The file is not on disk any more");
  }
  (void)c.desktop().open_with_chooser(located.path->string());
  return Outcome::null();
}

Outcome export_list(Context& c) {
  const Args args = c.args();
  const std::string path = args.text("path");
  const auto ids = args.optional_text_list("ids");
  const DownloadList copy = *c.m->store->downloads.read();
  if (!std::filesystem::path(path).is_absolute()) return Outcome::failure("Pick a file to export to");
  auto written = write_link_list(path, export_links(copy, ids));
  if (!written.ok) return Outcome::failure(written.error);
  return Outcome::value(std::to_string(written.count));
}

Outcome import_list(Context& c) {
  const std::string path = c.args().text("path");
  auto read = read_link_list(path);
  if (!read.ok) return Outcome::failure(read.error);
  std::vector<AddRequest> requests;
  for (auto& link : find_links(read.text)) {
    AddRequest req;
    req.url = std::move(link);
    req.startPaused = true;
    requests.push_back(std::move(req));
  }
  return Outcome::value(serialize_add_many_result(add_all(*c.m, std::move(requests))));
}

asio::awaitable<Outcome> remove(std::shared_ptr<Context> c) {
  const Args args = c->args();
  std::string id = args.text("id");
  const bool delete_file = args.boolean("deleteFile");
  if (auto refused = co_await remove_download(c->m, std::move(id), delete_file)) co_return Outcome::failure(*refused);
  co_return Outcome::null();
}

asio::awaitable<Outcome> verify(std::shared_ptr<Context> c) {
  const Args args = c->args();
  std::string id = args.text("id");
  std::string algo = args.text("algo");
  auto expected = args.optional_text("expected");
  auto result = co_await verify_command(c->m, std::move(id), std::move(algo), std::move(expected));
  if (!result.checksum) co_return Outcome::failure(result.error);
  std::string out;
  json::Writer w(out);
  serialize_checksum(*result.checksum, w);
  co_return Outcome::value(std::move(out));
}

}  // namespace velloran::commands
