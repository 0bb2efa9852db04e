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

// The validators an answer's headers name, as sent, a date that is the time of the answer
// included: what it says of its version, to compare with one known.
[[nodiscard]] FileValidators stated_validators(const ResponseHead& head);

// Whether `answer` (stated_validators) names another version of the file than `known` (what a
// first answer or the record holds: validators_of, so never a weak date). Entity tags are
// compared weakly (W/"a1" and "a1" are one version) and decide when both sides have one; the
// dates count only when a side has no tag. A known date that differs from the answer's proves
// another version even when the answer's is too fresh to send as If-Range (a file replaced a
// moment ago); a date that is the time of each answer is never known, so it changes nothing. A
// validator either side lacks says nothing.
[[nodiscard]] bool names_another_version(const FileValidators& known, const FileValidators& answer);

// What the record keeps of the answer's date is what a resume may send as If-Range: only a date
// that was strong when it was sent (`answered`, from validators_of); a weak one is dropped, and
// the resume is then checked by the file's size alone.
void keep_strong_date(ResponseProbe& probe, const FileValidators& answered);

// The validator for an If-Range header: a strong entity tag, else the date; nothing when
// neither is usable (a weak tag cannot make a range conditional).
[[nodiscard]] std::optional<std::string> if_range_value(const FileValidators& validators);

}  // namespace velloran
