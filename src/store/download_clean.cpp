/*
 * Repairs a record in place before it is kept or written. clean_download passes its texts through
 * the two clean overloads, bounds cookie expiries with finite_expiry and gathers one flag telling
 * whether anything changed. The JSON writer also calls finite_expiry, so text written from a
 * record that was never cleaned still holds a finite expiry.
 */
#include "store/download_clean.h"

#include <cmath>
#include <limits>

#include "json/utf8.h"

namespace velloran {
namespace {

bool clean(std::string& s) { return json::repair_utf8(s); }

bool clean(std::optional<std::string>& s) { return s && json::repair_utf8(*s); }

}  // namespace

double finite_expiry(double value) {
  if (std::isnan(value)) return 0;
  if (std::isinf(value)) return value > 0 ? std::numeric_limits<double>::max() : std::numeric_limits<double>::lowest();
  return value;
}

bool clean_download(Download& d) {
  bool changed = false;
  // clean stands first on purpose: with the operands swapped, the short circuit would skip every
  // repair after the first change.
  const auto text = [&](auto& s) { changed = clean(s) || changed; };
  text(d.id);
  text(d.url);
  text(d.pageUrl);
  text(d.title);
  text(d.fileName);
  text(d.dir);
  text(d.error);
  text(d.queue);
  text(d.cookies);
  text(d.etag);
  text(d.lastModified);
  text(d.mime);
  text(d.media.format);
  text(d.media.label);
  text(d.media.audioFormat);
  for (auto& f : d.torrentFiles) text(f.name);
  text(d.infoHash);
  if (d.checksum) {
    text(d.checksum->algo);
    text(d.checksum->expected);
    text(d.checksum->actual);
  }
  text(d.thumbnail);
  text(d.torrentFile);
  for (auto& c : d.cookieJar) {
    text(c.domain);
    text(c.path);
    text(c.name);
    text(c.value);
    const double expires = finite_expiry(c.expires);
    // Compared bit for bit: NaN never equals itself.
    if (std::isnan(c.expires) || expires != c.expires) {
      c.expires = expires;
      changed = true;
    }
  }
  text(d.description);

  bool keys_bad = false;
  for (auto& [name, value] : d.headers) {
    // Only the check of names stops at the first bad one; the values are repaired on every pass.
    keys_bad = keys_bad || !json::is_valid_utf8(name);
    text(value);
  }
  if (keys_bad) {
    // Two names may become one; the later one in byte order wins, as when the list is read.
    std::map<std::string, std::string> headers;
    // Map keys are const, so repaired names need a new map.
    for (auto& [name, value] : d.headers) {
      std::string key = name;
      json::repair_utf8(key);
      headers.insert_or_assign(std::move(key), std::move(value));
    }
    d.headers = std::move(headers);
    changed = true;
  }
  return changed;
}

}  // namespace velloran
