// Saving the settings held by the Store to settings.json, and its passwords' wait for the
// keyring's key.
#pragma once

#include <functional>
#include <memory>

#include "platform/file_ops.h"
#include "store/store.h"

namespace velloran {

// Writes the Store's settings, as they are once the save lock is held, to settings.json in the
// data folder, passwords protected. Blocks; never reports to the caller: a failure is logged
// and the settings in memory stay as they are. Call it holding neither the settings lock nor
// the save lock.
//
// It never waits for the keyring either. A password whose keyring key is still being fetched (the
// keyring may be asking the user) stays in memory and out of the file, which keeps what it held
// for it; so does one read from the file before the key came (Store::waitingPasswords).
// await_password_key writes them once the keyring has answered.
void save_settings(Store& store, platform::FileOps& ops = platform::system_file_ops());

// Once the keyring has answered, now or later (with the key, or refusing it), opens the passwords
// that waited for its key and saves the settings again when a save held a password back: sealed
// with the keyring's key, or with the key file when the keyring refused. `on_answered` is told
// each time the keyring has answered, once what it opened is in the settings (the HTTP client and
// the torrent session may need the proxy password, and downloads may wait for it). Runs the first
// check on the calling thread, which may write settings.json; later ones on the keyring's thread.
void await_password_key(const std::shared_ptr<Store>& store, std::function<void()> on_answered = {});

// For the end of the program: when the last save held a password back, saves the settings again
// with such passwords sealed with the key file, so that none is lost with the process. Never asks
// the keyring.
void save_held_back_passwords(Store& store, platform::FileOps& ops = platform::system_file_ops());

}  // namespace velloran
