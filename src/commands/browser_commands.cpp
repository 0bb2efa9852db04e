// The confirm popup's commands over the staged browser adds, and the application and site
// commands of the settings, about and help screens.
#include <filesystem>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "bridge/staging.h"
#include "categories/categories.h"
#include "commands/bodies.h"
#include "commands/extension_folder.h"
#include "framework/app_identity.h"
#include "http/probe.h"
#include "manager/manager.h"
#include "manager/operations.h"
#include "media/media.h"
#include "native_host/extension_id.h"
#include "nm_register/nm_register.h"
#include "safe_path/sanitize.h"
#include "settings/settings_store.h"
#include "store/download_write.h"
#include "strings/ascii_case.h"
#include "strings/text_cut.h"
#include "strings/white_space.h"
#include "validate/link.h"

namespace velloran::commands {
namespace {

constexpr std::string_view kExpired = "This download request has expired";
constexpr std::string_view kWebsiteRoot = "https://velloran.app/";

std::string category_folder_name(Category c) { return std::string(to_text(c)); }

// The name, kind and category the confirm popup proposes for a staged request.
struct Proposal {
  std::string name;
  DownloadKind kind = DownloadKind::Http;
  Category category = Category::Other;
};

Proposal propose(const AddRequest& r) {
  Proposal p;
  std::string link = r.url;
  DownloadKind detected = DownloadKind::Http;
  if (const auto parsed = parse_link(r.url); const auto* ok = std::get_if<ParsedLink>(&parsed)) {
    link = ok->url.href();
    detected = ok->kind;
  }
  p.kind = r.kind.value_or(detected);

  std::string base;
  if (r.fileName) base = *r.fileName;
  else if (p.kind == DownloadKind::Media && r.title) base = sanitize_title(*r.title);
  else if (p.kind == DownloadKind::Torrent && r.title) base = *r.title;
  else if (auto from_url = file_name_from_url(link)) base = *from_url;
  else base = "download";

  const std::optional<std::string> label = r.media ? r.media->label : std::nullopt;
  const bool audio_label = label && label->size() > 4 && label->starts_with("Audio");
  if (p.kind == DownloadKind::Media) {
    std::string ext;
    if (r.media && r.media->audioFormat) ext = *r.media->audioFormat;
    else ext = audio_label ? "m4a" : "mp4";
    base = sanitize_file_name(base);
    const std::string tail = "." + ext;
    while (!tail.empty() && base.size() >= tail.size() && base.ends_with(tail)) base.resize(base.size() - tail.size());
    base += tail;
  }
  p.name = sanitize_file_name(base);

  if (p.kind == DownloadKind::Torrent) {
    p.category = Category::Torrents;
  } else if (p.kind == DownloadKind::Media) {
    const bool music = (r.media && r.media->audioFormat) || (label && label->starts_with("Audio"));
    p.category = music ? Category::Music : Category::Video;
  } else {
    p.category = category_of_extension(url_extension(p.name)).value_or(Category::Other);
  }
  return p;
}

EventSink popup_sink(const Context& c) { return c.m->hooks.bridge_events; }

// The video engine's version text and ffmpeg's path for app_info: null when a tool is missing.
// The engine is asked on the runtime; this body runs on the slow-command pool, which may wait.
struct EngineFields {
  nlohmann::json ytdlp = nullptr;
  bool ytdlp_system = false;
  nlohmann::json ffmpeg = nullptr;
};
EngineFields engine_fields(Manager& m) {
  const auto info = asio::co_spawn(m.new_task_executor(), media::engine_info(m.binDir), asio::use_future).get();
  EngineFields fields;
  if (info.is_object()) {
    fields.ytdlp = info.value("ytdlp", nlohmann::json(nullptr));
    fields.ytdlp_system = info.value("ytdlpSystem", false);
    fields.ffmpeg = info.value("ffmpeg", nlohmann::json(nullptr));
  }
  return fields;
}

}  // namespace

Outcome pending_add(Context& c) {
  const std::string id = c.args().text("id");
  std::lock_guard lock(c.m->pending_mutex);
  const auto it = c.m->pending.find(id);
  if (it == c.m->pending.end()) return Outcome::failure(std::string(kExpired));
  const AddRequest& r = it->second;
  const auto settings = c.m->store->settings.read();
  const Proposal p = propose(r);
  std::string dir;
  if (r.dir && require_absolute_dir(*r.dir)) {
    dir = *r.dir;
  } else {
    std::filesystem::path d(settings->downloadDir);
    if (settings->sortIntoCategories) d /= category_folder_name(p.category);
    dir = d.string();
  }
  nlohmann::ordered_json preview;
  preview["name"] = p.name;
  preview["dir"] = dir;
  preview["kind"] = to_text(p.kind);
  preview["category"] = to_text(p.category);
  preview["title"] = r.title.value_or("");
  preview["url"] = r.pageUrl.value_or(r.url);
  preview["size"] = r.sizeHint ? nlohmann::ordered_json(*r.sizeHint) : nlohmann::ordered_json(nullptr);
  preview["formatLabel"] =
      r.media && r.media->label ? nlohmann::ordered_json(*r.media->label) : nlohmann::ordered_json(nullptr);
  preview["thumbnail"] = r.thumbnail ? nlohmann::ordered_json(*r.thumbnail) : nlohmann::ordered_json(nullptr);
  return Outcome::value(preview.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Outcome confirm_add(Context& c) {
  const Args args = c.args();
  const std::string id = args.text("id");
  const auto dir = args.optional_text("dir");
  const bool start_paused = args.optional_boolean("startPaused").value_or(false);
  const auto file_name = args.optional_text("fileName");
  const auto description = args.optional_text("description");
  const bool remember = args.optional_boolean("rememberDir").value_or(false);

  auto staged = bridge::take_staged(*c.m, id);
  if (!staged) return Outcome::failure(std::string(kExpired));
  AddRequest r = std::move(*staged);
  if (dir) r.dir = *dir;
  if (file_name) {
    const std::string trimmed(trim_white_space(*file_name));
    if (!trimmed.empty()) r.fileName = trimmed;
  }
  r.description.reset();
  if (description) {
    const std::string cut(first_chars(trim_white_space(*description), 500));
    if (!cut.empty()) r.description = cut;
  }
  r.startPaused = start_paused;

  auto added = add_request(*c.m, std::move(r));
  // Started, the card follows the download to its end; told before a next request's route, which
  // ends the following.
  if (added.download && !start_paused) c.desktop().confirm_follows(added.download->id);
  // Only now does the popup move on to the next request, whatever the add's outcome: the answer
  // to this confirmation is about the request the popup showed until now.
  bridge::announce_staged(*c.m, popup_sink(c));
  if (!added.download) return Outcome::failure(added.error);
  persist_downloads_now(*c.m->store);
  if (remember && dir && require_absolute_dir(*dir)) {
    c.m->store->settings.write()->categoryDirs[ascii_lower(std::string(to_text(added.download->category)))] = *dir;
    save_settings(*c.m->store);
  }
  std::string out;
  serialize_download(*added.download, out);
  return Outcome::value(std::move(out));
}

Outcome cancel_add(Context& c) {
  const std::string id = c.args().text("id");
  if (bridge::take_staged(*c.m, id)) bridge::announce_staged(*c.m, popup_sink(c));
  return Outcome::null();
}

Outcome app_info(Context& c) {
  std::vector<std::string> browsers = register_native_host().written;
  const EngineFields engine = engine_fields(*c.m);
  nlohmann::ordered_json info;
  info["version"] = framework::kVersion;
  info["dataDir"] = c.m->dataDir.string();
  info["extensionId"] = kChromiumExtensionId;
  info["firefoxId"] = kFirefoxExtensionId;
  info["browsers"] = browsers;
  info["ytdlp"] = engine.ytdlp;
  info["ytdlpSystem"] = engine.ytdlp_system;
  info["ffmpeg"] = engine.ffmpeg;
  info["platform"] = "linux";
  return Outcome::value(info.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Outcome open_website(Context& c) {
  const std::string page = c.args().text("page");
  std::string path;
  if (page == "home") path = "";
  else if (page == "help") path = "faq/";
  else if (page == "privacy") path = "privacy/";
  else if (page == "extension") path = "desktop/extension/";
  else return Outcome::failure("unknown page");
  if (auto error = c.desktop().open_path(std::string(kWebsiteRoot) + path)) return Outcome::failure(*error);
  return Outcome::null();
}

Outcome reveal_extension_folder(Context& c) {
  const auto folder = first_extension_folder(extension_folder_candidates());
  if (!folder) return Outcome::failure("Extension files not found");
  const std::string path = folder->string();
  // The desktop's own sentence ("No application is registered as handling this file") says
  // nothing of which folder, or that it is there: the user may open it by hand.
  if (auto error = c.desktop().open_path(path)) return Outcome::failure("Could not open " + path + ": " + *error);
  return Outcome::value(nlohmann::json(path).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The same folder without opening it, for the page to show and copy when no file manager does.
Outcome extension_folder(Context&) {
  const auto folder = first_extension_folder(extension_folder_candidates());
  if (!folder) return Outcome::failure("Extension files not found");
  return Outcome::value(nlohmann::json(folder->string()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace velloran::commands
