/*
 * Turns the extension's JSON into typed values and those into the manager's add request. Both
 * readers share read_jar and catch the exceptions thrown while reading, so callers get an error
 * string instead. The conversion is a separate step that checks nothing: `url` is passed on as it
 * came, so the caller has to judge the link first.
 */
#include "bridge/ext_add.h"

#include <array>

#include "json/fields.h"
#include "json/value_source.h"
#include "store/part_readers.h"

namespace velloran::bridge {
namespace {

// A key's position is its case number in ext_add_from_value, so "fileSize" at position 13 belongs
// to case 13. Changing one order without the other puts values into the wrong fields.
constexpr std::array<std::string_view, 15> kExtAddKeys{
    "url",         "pageUrl",     "title",     "fileName",  "referrer", "userAgent", "cookies", "format",
    "formatLabel", "audioFormat", "audioKbps", "thumbnail", "cookieJar", "fileSize", "mode"};

using Src = json::ValueSource;

std::optional<std::string> opt_text(Src& in) {
  return json::read_optional(in, [](Src& s) { return s.read_string(); });
}

// Catches nothing itself: an exception from one cookie ends the whole list, and the callers turn
// it into their error text.
std::vector<JarCookie> read_jar(Src& in) {
  std::vector<JarCookie> jar;
  in.begin_array();
  while (in.next_element()) jar.push_back(store_detail::read_jar_cookie(in));
  return jar;
}

}  // namespace

std::variant<ExtAdd, std::string> ext_add_from_value(const nlohmann::json& value) {
  ExtAdd a;
  try {
    Src in(value);
    json::read_record(in, kExtAddKeys, 0, "struct ExtAdd", "struct ExtAdd with 15 elements", [&](std::size_t i) {
      switch (i) {
        case 0: a.url = in.read_string(); break;
        case 1: a.pageUrl = opt_text(in); break;
        case 2: a.title = opt_text(in); break;
        case 3: a.fileName = opt_text(in); break;
        case 4: a.referrer = opt_text(in); break;
        case 5: a.userAgent = opt_text(in); break;
        case 6: a.cookies = opt_text(in); break;
        case 7: a.format = opt_text(in); break;
        case 8: a.formatLabel = opt_text(in); break;
        case 9: a.audioFormat = opt_text(in); break;
        case 10: a.audioKbps = json::read_optional(in, [](Src& s) { return json::read_u32(s); }); break;
        case 11: a.thumbnail = opt_text(in); break;
        case 12: a.cookieJar = json::read_optional(in, [](Src& s) { return read_jar(s); }); break;
        case 13: a.fileSize = json::read_optional(in, [](Src& s) { return json::read_u64(s); }); break;
        case 14: a.mode = opt_text(in); break;
      }
    });
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return a;
}

std::variant<std::vector<JarCookie>, std::string> jar_cookies_from_value(const nlohmann::json& value) {
  try {
    Src in(value);
    return read_jar(in);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

AddRequest ext_add_to_request(ExtAdd add) {
  AddRequest r;
  if (add.referrer) r.headers["referer"] = *add.referrer;
  else if (add.pageUrl) r.headers["referer"] = *add.pageUrl;
  if (add.userAgent) r.headers["user-agent"] = *add.userAgent;
  // A label or bit rate alone does not select media: audioKbps 192 with neither format is dropped,
  // and `media` and `kind` keep their defaults.
  if (add.format || add.audioFormat) {
    r.media = MediaChoice{add.format, add.formatLabel, add.audioFormat, add.audioKbps};
    r.kind = DownloadKind::Media;
  }
  // The moves come last because the referer above may still be copied from pageUrl.
  r.url = std::move(add.url);
  r.pageUrl = std::move(add.pageUrl);
  r.title = std::move(add.title);
  r.fileName = std::move(add.fileName);
  r.cookies = std::move(add.cookies);
  r.thumbnail = std::move(add.thumbnail);
  r.cookieJar = std::move(add.cookieJar);
  r.sizeHint = add.fileSize;
  return r;
}

}  // namespace velloran::bridge
