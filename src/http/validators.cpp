#include "http/validators.h"

#include <string_view>

#include "http/http_date.h"

namespace velloran {

FileValidators validators_of(const ResponseHead& head) {
  auto v = stated_validators(head);
  // A date no earlier than a second before the answer's own Date may be the time of the answer
  // rather than of the file (a page or script that dates every answer): it is a weak validator,
  // which says nothing of the file's version and cannot make a range conditional.
  if (v.last_modified) {
    if (const auto date = head.header("date")) {
      const auto modified = parse_http_date(*v.last_modified);
      const auto answered = parse_http_date(*date);
      if (modified && answered && *answered - *modified < 1) v.last_modified.reset();
    }
  }
  return v;
}

FileValidators stated_validators(const ResponseHead& head) {
  return {head.header("etag"), head.header("last-modified")};
}

namespace {
std::string_view opaque_tag(std::string_view tag) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return tag;
}
}  // namespace

bool names_another_version(const FileValidators& known, const FileValidators& answer) {
  if (known.etag && answer.etag) return opaque_tag(*known.etag) != opaque_tag(*answer.etag);
  return known.last_modified && answer.last_modified && *known.last_modified != *answer.last_modified;
}

void keep_strong_date(ResponseProbe& probe, const FileValidators& answered) {
  probe.last_modified = answered.last_modified;
}

std::optional<std::string> if_range_value(const FileValidators& v) {
  // A weak tag cannot make a range conditional, and a client that holds a tag sends no date.
  if (v.etag && !v.etag->empty()) return v.etag->starts_with("W/") ? std::nullopt : v.etag;
  if (v.last_modified && !v.last_modified->empty()) return v.last_modified;
  return std::nullopt;
}

}  // namespace velloran
