// A proxy address typed with a user name and password ("http://me:pw@proxy:3128") would keep
// them in settings.json in the clear; only the password field is written protected. They are
// moved into the user and password fields, and the address keeps the rest.
#pragma once

#include "settings/settings.h"

namespace velloran {

// Takes the user information out of `proxy`. When `proxyUser` is empty, the address's user
// name and password (percent-decoded) fill `proxyUser` and `proxyPass`; otherwise the fields
// are kept, as they were the ones the proxy was given. Returns whether the address changed.
bool move_proxy_credentials(Settings& settings);

}  // namespace velloran
