// Addresses as the log shows them. Logs are attached to bug reports: an address keeps what
// says where it leads and loses what may grant access to it (user name and password before
// the host, the query's tokens and keys).
#pragma once

#include <string>
#include <string_view>

namespace velloran::log {

// `address` without the user information of its authority and with its query, if any,
// written as "?…"; the fragment stays. Text that is not an address is treated the same way
// where it has a query ("magnet:?xt=…" becomes "magnet:?…").
[[nodiscard]] std::string loggable_address(std::string_view address);

}  // namespace velloran::log
