// What an answer says of the file's version (its ETag and Last-Modified), and whether two answers
// speak of different versions.
#pragma once

#include <optional>
#include <string>

#include "http/probe.h"

namespace velloran {

struct FileValidators {
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
};

// The validators an answer's headers name, as sent.
[[nodiscard]] FileValidators validators_of(const ResponseHead& head);

// Whether `answer` names another version of the file than `known`: a validator that both know
// and that differs. A validator either side lacks says nothing.
[[nodiscard]] bool names_another_version(const FileValidators& known, const FileValidators& answer);

}  // namespace velloran
