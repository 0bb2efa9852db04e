#include "http/validators.h"

namespace velloran {

FileValidators validators_of(const ResponseHead& head) {
  return {head.header("etag"), head.header("last-modified")};
}

bool names_another_version(const FileValidators& known, const FileValidators& answer) {
  const auto differs = [](const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a && b && *a != *b;
  };
  return differs(known.etag, answer.etag) || differs(known.last_modified, answer.last_modified);
}

}  // namespace velloran
