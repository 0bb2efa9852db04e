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

// The validators an answer's headers name, as sent; a Last-Modified that is not at least a
// second before the answer's Date is left out (it is weak).
[[nodiscard]] FileValidators validators_of(const ResponseHead& head);

// Whether `answer` names another version of the file than `known`. Entity tags are compared
// weakly (W/"a1" and "a1" are one version) and decide when both sides have one; the dates count
// only when a side has no tag (a date that is the time of each answer is no change). A validator
// either side lacks says nothing.
[[nodiscard]] bool names_another_version(const FileValidators& known, const FileValidators& answer);

// What the record keeps of the answer's date is what a resume may send as If-Range: only a date
// that was strong when it was sent (`answered`, from validators_of); a weak one is dropped, and
// the resume is then checked by the file's size alone.
void keep_strong_date(ResponseProbe& probe, const FileValidators& answered);

// The validator for an If-Range header: a strong entity tag, else the date; nothing when
// neither is usable (a weak tag cannot make a range conditional).
[[nodiscard]] std::optional<std::string> if_range_value(const FileValidators& validators);

}  // namespace velloran
