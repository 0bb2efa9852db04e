// A one-connection HTTP download driver for the manager's tests: it resumes from the stored
// segment with a Range request, writes into the part file at its offsets and keeps the live
// figures, so that the manager's jobs run over real HTTP before the segmented driver is wired.
#pragma once

#include "manager/http_transfer.h"

namespace velloran::testing {

[[nodiscard]] asio::awaitable<HttpOutcome> simple_http_download(HttpTransfer transfer);

}  // namespace velloran::testing
