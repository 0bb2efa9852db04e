#include "http/validators.h"

#include <string_view>

namespace velloran {

FileValidators validators_of(const ResponseHead& head) {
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

std::optional<std::string> if_range_value(const FileValidators& v) {
  if (v.etag && !v.etag->empty() && !v.etag->starts_with("W/")) return v.etag;
  if (v.last_modified && !v.last_modified->empty()) return v.last_modified;
  return std::nullopt;
}

}  // namespace velloran
