/*
 * Hashes a download's file on a worker pool and stores the outcome in its record. The command
 * validates the user's algorithm and hash, writes them into the record, then runs the check, which
 * reads them back from there. The record in the store is thus what the two share, and it must be
 * filled in before the check starts.
 */
#include "checksum/checksum.h"
#include "strings/ascii_case.h"
#include "strings/white_space.h"
#include "log/log.h"
#include "manager/operations.h"

namespace velloran {

asio::awaitable<std::optional<Checksum>> verify_checksum(std::shared_ptr<Manager> manager, std::string id,
                                                         bool settle) {
  const auto record = find_download(*manager->store, id);
  // A torrent is checked piece by piece by its engine; its folder is no file to hash.
  if (!record || record->kind == DownloadKind::Torrent) co_return std::nullopt;
  const auto s = record->status;
  // Any other status means there is no file to hash, and the record is left untouched.
  if (s != DownloadStatus::Downloading && s != DownloadStatus::Verifying && s != DownloadStatus::Completed &&
      s != DownloadStatus::Seeding)
    co_return std::nullopt;
  const std::string algo = record->checksum ? record->checksum->algo : "sha256";
  (void)set_download_status(*manager, id, DownloadStatus::Verifying, std::nullopt);
  const auto path = std::filesystem::path(record->dir) / record->fileName;
  std::optional<std::string> actual;
  try {
    // The lambda borrows path and algo, which live in this coroutine's frame until the wait ends.
    actual = co_await run_blocking(manager->runtime.hashing_pool(), [&] {
      std::error_code ec;
      return hash_file(path, algo, ec);
    });
  } catch (...) {
    // An exception counts as no hash, so the code below still stores a result and can settle the
    // status.
    actual.reset();
  }
  const std::optional<std::string> expected = record->checksum ? record->checksum->expected : std::nullopt;
  std::optional<bool> ok;
  // Stays empty unless both hashes exist; letter case is ignored, so "AB12" matches "ab12".
  if (expected && actual) ok = ascii_iequals(*expected, *actual);
  Checksum result{algo, expected, actual, ok};
  update_download(*manager, id, [&](Download& d) { d.checksum = result; });
  // An empty verdict is not equal to false, so only a real mismatch attaches the sentence.
  if (settle)
    (void)set_download_status(*manager, id, DownloadStatus::Completed,
                              ok == false ? std::optional<std::string>(std::string(kChecksumMismatch)) : std::nullopt);
  co_return result;
}

asio::awaitable<VerifyResult> verify_command(std::shared_ptr<Manager> manager, std::string id, std::string algo,
                                             std::optional<std::string> expected) {
  if (checksum_hex_length(algo) == 0) co_return VerifyResult{std::nullopt, "Unknown algorithm"};
  std::optional<std::string> value;
  // A blank hash means compute only, with nothing to compare.
  if (expected && !trim_white_space(*expected).empty()) {
    const auto parsed = parse_checksum_spec(algo, *expected);
    if (!parsed) co_return VerifyResult{std::nullopt, "That hash does not look right for this algorithm"};
    value = parsed->second;
  }
  const auto record = find_download(*manager->store, id);
  if (record && record->kind == DownloadKind::Torrent)
    co_return VerifyResult{std::nullopt, std::string(kTorrentVerify)};
  if (!record || !is_finished(record->status)) co_return VerifyResult{std::nullopt, "Finish the download first"};
  update_download(*manager, id, [&](Download& d) { d.checksum = Checksum{algo, value, std::nullopt, std::nullopt}; });
  auto result = co_await verify_checksum(manager, id);
  // The record may have gone or changed status since the test above.
  if (!result) co_return VerifyResult{std::nullopt, "Finish the download first"};
  co_return VerifyResult{std::move(result), {}};
}

}  // namespace velloran
