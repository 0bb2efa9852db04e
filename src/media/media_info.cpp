/*
 * Turns the engine's description of a page into a MediaInfo and writes that out as the "media"
 * answer. The raw text first loses the number words JSON does not know, then goes through the
 * strict parser, and read_media_info picks its fields from the result. The title takes the most
 * work: one that says nothing about the video is replaced from other fields. No state is kept
 * between the steps, so each can be called on its own.
 */
#include "media/media_info.h"

#include <cmath>

#include <unicode/unistr.h>

#include "json/writer.h"
#include "strings/ascii_space.h"

namespace velloran::media {
namespace {

using nlohmann::json;

// The main video site's watch page, for playlist entries that carry a bare video id.
constexpr std::string_view kWatchPage = "https://www.youtube.com/watch?v=";
// Limits the entries kept, not those looked at: an entry without a link does not use up a place.
constexpr std::size_t kMaxEntries = 2000;

std::string trim(std::string_view s) { return std::string(trim_ascii_space(s)); }

std::string unicode_lower(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))).toLower().toUTF8String(out);
  return out;
}

// Counts UTF-8 code points by leaving out continuation bytes (10xxxxxx), so "é", two bytes long,
// counts as one.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Cuts only where a new character begins, so no multi-byte character is split. The limit is tested
// on meeting the next character, which lets a text of exactly `max` characters through whole.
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

// Whether a title tells nothing about the video. `extractor_lower` must already be in lower case,
// since only the title is lowered here.
bool generic_title(const std::string& title, const std::string& extractor_lower) {
  if (title.empty()) return true;
  const auto lower = unicode_lower(title);
  if (lower == extractor_lower) return true;
  const auto t = trim(lower);
  static constexpr std::string_view kWords[] = {"reel",     "post",      "video",    "reels",
                                                "watch",    "facebook",  "untitled", "instagram"};
  for (const auto w : kWords)
    if (t == w) return true;
  // The trim has taken any trailing space, so a bare "Video by " no longer matches, while "Video
  // by anna" does.
  return t.size() > 8 && t.starts_with("video by ");
}

// Tries in turn the title itself, the first usable line of "fulltitle" and then of "description",
// the uploader's name with " video", the generic title after all, and last the word "video".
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
      // Blank lines at the start are passed over: "\n  \nHello\nmore" gives "Hello".
      if (!trim(piece).empty()) {
        line = trim(piece);
        break;
      }
      // Must come before the next step: npos + 1 wraps to 0, and the loop would read the same text
      // again without end.
      if (nl == std::string_view::npos) break;
      rest = rest.substr(nl + 1);
    }
    if (!line) continue;
    // A line that repeats the rejected title, in whatever case, is no better than it, so the next
    // field is tried.
    if (char_count(*line) >= 3 && unicode_lower(*line) != unicode_lower(title)) {
      // Trimmed again because the cut at 80 characters can leave a space at the end. Closing
      // punctuation then goes too: "Look at this:" becomes "Look at this".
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
  // JSON has no form for NaN or the infinities, so they are written like an absent value.
  if (v && std::isfinite(*v)) {
    w.f64(*v);
  } else {
    w.null();
  }
}

}  // namespace

std::string engine_document_text(std::string_view text) {
  // The engine writes its figures as Python does: NaN, Infinity and -Infinity where a page gave
  // one (a rating of "NaN" in its structured data), which no JSON reader takes. They stand only
  // where a value stands; outside strings each becomes null, which every field treats as absent.
  std::string out;
  out.reserve(text.size() + 16);
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(text[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      out.push_back(c);
      continue;
    }
    std::size_t word = 0;
    // The sign belongs to the third word, so "-Infinity" is replaced whole and no "-null" is left
    // behind.
    for (const std::string_view literal : {"NaN", "Infinity", "-Infinity"})
      if (text.substr(i, literal.size()) == literal) word = literal.size();
    if (word > 0) {
      out.append("null");
      // The loop's own ++i takes the last character: for "NaN" two are skipped here and one there.
      i += word - 1;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

json parse_engine_document(std::string_view text) { return json::parse(engine_document_text(text)); }

MediaInfo read_media_info(const json& d, const std::string& url) {
  MediaInfo info;
  info.url = url;
  // Compared as optionals, so a document without "_type" simply counts as no playlist.
  info.isPlaylist = text_field(d, "_type") == std::optional<std::string>("playlist");
  // The key has to be looked for first, because reading a missing key of a const json object with
  // [] is undefined.
  if (info.isPlaylist && d.contains("entries") && d["entries"].is_array()) {
    for (const auto& e : d["entries"]) {
      if (info.entries.size() == kMaxEntries) break;
      auto link = text_field(e, "url");
      if (!link) link = text_field(e, "webpage_url");
      if (!link) continue;
      PlaylistEntry entry;
      // An entry "abc123" becomes the watch page's address ending in "v=abc123"; one starting with
      // "http" is kept as it is.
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
  // A playlist keeps an empty format list, which also makes the probe skip its size requests.
  if (!info.isPlaylist) info.formats = parse_engine_formats(d);
  return info;
}

// Both arrays are written even when empty, so a reader finds "formats" and "entries" in each
// answer.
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

}  // namespace velloran::media
