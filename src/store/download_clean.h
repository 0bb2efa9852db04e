// Bringing a record's values into the form the download list keeps: every text well-formed
// UTF-8 and every number finite, so whatever is written reads back as the same record.
#pragma once

#include "store/download.h"

namespace velloran {

// Replaces ill-formed UTF-8 in every text of the record (headers' names included) by U+FFFD
// and a cookie expiry that is not a finite number by a finite one (not a number: 0, a session
// cookie; infinities: the largest finite value of their sign). Returns whether anything changed.
bool clean_download(Download& download);

// The finite number a value that is not finite is kept as (see clean_download).
[[nodiscard]] double finite_expiry(double value);

}  // namespace velloran
