#include <atomic>
#include <map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <unicode/unistr.h>

#include "http/client.h"
#include "http/request.h"
#include "json/writer.h"
#include "log/log.h"
#include "media/command_line.h"
#include "media/engine_error.h"
#include "media/media.h"
#include "platform/async_child.h"
#include "runtime/wakeup.h"

namespace velloran::media {
namespace {

using nlohmann::json;

// The main video site's watch page, for playlist entries that carry a bare video id.
constexpr std::string_view kWatchPage = "https://www.youtube.com/watch?v=";
constexpr std::size_t kMaxEntries = 2000;
constexpr std::size_t kMaxSizeRequests = 6;
// The engine's description of one page is read whole up to this size.
constexpr std::size_t kMaxDocument = std::size_t{64} << 20;
constexpr std::string_view kDocumentTooLong =
    "The video engine's description of this page is larger than 64 MiB, too large to read.";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string unicode_lower(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))).toLower().toUTF8String(out);
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string first_chars_of(std::string_view s, std::size_t max) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (n == max) return std::string(s.substr(0, i));
      ++n;
    }
  }
  return std::string(s);
}

bool generic_title(const std::string& title, const std::string& extractor_lower) {
  if (title.empty()) return true;
  const auto lower = unicode_lower(title);
  if (lower == extractor_lower) return true;
  const auto t = trim(lower);
  static constexpr std::string_view kWords[] = {"reel",     "post",      "video",    "reels",
                                                "watch",    "facebook",  "untitled", "instagram"};
  for (const auto w : kWords)
    if (t == w) return true;
  return t.size() > 8 && t.starts_with("video by ");
}

std::string choose_title(const json& d) {
  const std::string title = text_field(d, "title").value_or("");
  const std::string extractor = unicode_lower(text_field(d, "extractor_key").value_or(text_field(d, "extractor").value_or("")));
  if (!generic_title(title, extractor)) return title;
  for (const char* key : {"fulltitle", "description"}) {
    const auto text = text_field(d, key);
    if (!text) continue;
    std::string_view rest = *text;
    std::optional<std::string> line;
    for (;;) {
      const auto nl = rest.find('\n');
      auto piece = rest.substr(0, nl);
      if (!trim(piece).empty()) {
        line = trim(piece);
        break;
      }
      if (nl == std::string_view::npos) break;
      rest = rest.substr(nl + 1);
    }
    if (!line) continue;
    if (char_count(*line) >= 3 && unicode_lower(*line) != unicode_lower(title)) {
      auto cut = trim(first_chars_of(*line, 80));
      while (!cut.empty() && (cut.back() == ':' || cut.back() == ',' || cut.back() == '.')) cut.pop_back();
      return cut;
    }
  }
  if (const auto uploader = text_field(d, "uploader")) return *uploader + " video";
  if (!title.empty()) return title;
  return "video";
}

void write_number(velloran::json::Writer& w, const std::optional<double>& v) {
  if (v && std::isfinite(*v)) {
    w.f64(*v);
  } else {
    w.null();
  }
}

// The size of one direct format from its server's answer, without its body.
asio::awaitable<std::optional<std::uint64_t>> ask_size(std::shared_ptr<HttpClient> client, std::string url,
                                                       std::vector<std::pair<std::string, std::string>> headers,
                                                       std::string user_agent, std::shared_ptr<CancelSignal> cancel) {
  RequestFields fields;
  fields.user_agent = std::move(user_agent);
  for (auto& [name, value] : headers) {
    std::string lower = name;
    for (auto& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    fields.headers[lower] = value;
  }
  auto request = request_headers(fields, url, std::nullopt, url);
  if (!request.refused.empty()) co_return std::nullopt;
  request.head = true;
  auto sent = co_await client->send(std::move(request), cancel);
  if (!sent.response) co_return std::nullopt;
  const auto& head = sent.response->head();
  if (head.status < 200 || head.status > 299 || head.status == 206) co_return std::nullopt;
  auto length = head.header("content-length");
  if (!length) co_return std::nullopt;
  std::string_view digits = *length;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 19) co_return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') co_return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n == 0) co_return std::nullopt;
  co_return n;
}

// Exact sizes for up to six direct video formats whose size the engine did not know, asked all
// at once; whatever has not answered by `deadline` is given up.
asio::awaitable<void> fill_sizes(MediaInfo& info, const json& d, const ProbeRequest& request,
                                 std::chrono::steady_clock::time_point deadline) {
  if (!request.client || info.formats.empty()) co_return;
  std::map<std::string, std::string> direct;
  if (d.is_object() && d.contains("formats") && d["formats"].is_array())
    for (const auto& f : d["formats"]) {
      const auto protocol = text_field(f, "protocol");
      const auto id = text_field(f, "format_id");
      const auto url = text_field(f, "url");
      if (protocol && (*protocol == "http" || *protocol == "https") && id && url) direct[*id] = *url;
    }
  struct Candidate {
    std::size_t position;
    std::string url;
  };
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < info.formats.size() && candidates.size() < kMaxSizeRequests; ++i) {
    const auto& f = info.formats[i];
    if (f.kind != "video" || f.size) continue;
    if (const auto it = direct.find(f.id); it != direct.end()) candidates.push_back({i, it->second});
  }
  if (candidates.empty()) co_return;

  struct Shared {
    explicit Shared(const asio::any_io_executor& ex) : wake(ex) {}
    Wakeup wake;
    std::atomic<std::size_t> left{0};
    std::vector<std::optional<std::uint64_t>> sizes;
  };
  const auto executor = co_await asio::this_coro::executor;
  auto shared = std::make_shared<Shared>(executor);
  shared->left = candidates.size();
  shared->sizes.resize(candidates.size());
  auto cancel = std::make_shared<CancelSignal>();
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    asio::co_spawn(
        executor,
        [](std::shared_ptr<Shared> s, std::size_t k, std::shared_ptr<HttpClient> client, std::string url,
           std::vector<std::pair<std::string, std::string>> headers, std::string ua,
           std::shared_ptr<CancelSignal> cancel) -> asio::awaitable<void> {
          try {
            s->sizes[k] = co_await ask_size(client, std::move(url), std::move(headers), std::move(ua), cancel);
          } catch (...) {
          }
          if (--s->left == 0) s->wake.notify();
        }(shared, k, request.client, candidates[k].url, request.headers, request.user_agent, cancel),
        asio::detached);
  }
  while (shared->left.load() > 0) {
    if (co_await shared->wake.wait_until(deadline) == Wakeup::Result::timed_out) {
      cancel->cancel();
      while (shared->left.load() > 0) (void)co_await shared->wake.wait();
    }
  }
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    if (!shared->sizes[k]) continue;
    auto& f = info.formats[candidates[k].position];
    f.size = shared->sizes[k];
    f.sizeIsEstimate = false;
  }
}

}  // namespace

MediaInfo read_media_info(const json& d, const std::string& url) {
  MediaInfo info;
  info.url = url;
  info.isPlaylist = text_field(d, "_type") == std::optional<std::string>("playlist");
  if (info.isPlaylist && d.contains("entries") && d["entries"].is_array()) {
    for (const auto& e : d["entries"]) {
      if (info.entries.size() == kMaxEntries) break;
      auto link = text_field(e, "url");
      if (!link) link = text_field(e, "webpage_url");
      if (!link) continue;
      PlaylistEntry entry;
      entry.url = link->starts_with("http") ? *link : std::string(kWatchPage) + *link;
      entry.title = text_field(e, "title").value_or("Untitled");
      entry.duration = number_field(e, "duration");
      info.entries.push_back(std::move(entry));
    }
  }
  info.title = choose_title(d);
  info.thumbnail = text_field(d, "thumbnail");
  info.duration = number_field(d, "duration");
  info.uploader = text_field(d, "uploader");
  if (!info.uploader) info.uploader = text_field(d, "channel");
  info.extractor = text_field(d, "extractor_key").value_or(text_field(d, "extractor").value_or("Generic"));
  if (!info.isPlaylist) info.formats = parse_engine_formats(d);
  return info;
}

std::string media_probe_json(const MediaInfo& info) {
  std::string out;
  velloran::json::Writer w(out);
  w.begin_object();
  w.key("type");
  w.string("media");
  w.key("url");
  w.string(info.url);
  w.key("title");
  w.string(info.title);
  w.key("thumbnail");
  w.optional_string(info.thumbnail);
  w.key("duration");
  write_number(w, info.duration);
  w.key("uploader");
  w.optional_string(info.uploader);
  w.key("extractor");
  w.string(info.extractor);
  w.key("formats");
  w.begin_array();
  for (const auto& f : info.formats) write_format(w, f);
  w.end_array();
  w.key("isPlaylist");
  w.boolean(info.isPlaylist);
  w.key("entries");
  w.begin_array();
  for (const auto& e : info.entries) {
    w.begin_object();
    w.key("url");
    w.string(e.url);
    w.key("title");
    w.string(e.title);
    w.key("duration");
    write_number(w, e.duration);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

asio::awaitable<ProbeOutcome> probe_media(ProbeRequest request, MediaTimes times) {
  // One deadline for everything the probe waits for: the engine and the size requests.
  const auto deadline = std::chrono::steady_clock::now() + times.probe_limit;
  PrivateFolder cwd(request.temp_dir);
  auto command = engine_command(request.engine, request.network, cwd.path());
  command.args = probe_arguments(request);
  std::string out;
  std::string err;
  bool too_long = false;
  platform::AsyncChildOptions options;
  options.deadline = times.probe_limit;
  // The document is one line; a long page's (every fragment of a three-hour stream) is several
  // MiB, and a cut inside it would break it.
  options.line_limit = kMaxDocument;
  options.on_line = [&](platform::ChildStream stream, std::string_view line) {
    if (stream == platform::ChildStream::out) {
      too_long = too_long || out.size() + line.size() >= kMaxDocument;
      if (too_long) return;
      out.append(line);
      out.push_back('\n');
    } else if (err.size() < 65'536) {
      err.append(line);
      err.push_back('\n');
    }
  };
  const auto result = co_await platform::run_child_async(std::move(command), std::move(options));
  if (!result.started) co_return ProbeOutcome{"Could not start the video engine: " + result.start_error};
  if (result.timed_out) co_return ProbeOutcome{std::string("Reading the video page took too long")};
  if (result.exit_code != 0) co_return ProbeOutcome{friendly_engine_error(err, request.network.proxy_name())};
  if (too_long) co_return ProbeOutcome{std::string(kDocumentTooLong)};
  json d;
  try {
    d = json::parse(out);
  } catch (const json::exception& e) {
    co_return ProbeOutcome{std::string("Unexpected video engine output: ") + e.what()};
  }
  auto info = read_media_info(d, request.url);
  co_await fill_sizes(info, d, request, deadline);
  co_return ProbeOutcome{std::move(info)};
}

}  // namespace velloran::media
