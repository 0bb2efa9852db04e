#include "updater/install.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <asio/this_coro.hpp>
#include <openssl/evp.h>

#include "http/disk_writer.h"
#include "http/part_file.h"
#include "http/status_text.h"
#include "strings/ascii_case.h"
#include "updater/fetch.h"

namespace velloran::updater {
namespace {

std::string os_error(int code) { return std::strerror(code); }

// The installer on its way in: its SHA-256 is computed on the transfer thread as the bytes pass,
// within the size cap, and the bytes go to the disk writer every download writes through, so a
// slow disk holds this body back (curl's pause) instead of the thread that carries every
// transfer.
class HashingFileSink final : public BodySink {
 public:
  HashingFileSink(std::shared_ptr<PartFile> file, std::uint64_t cap)
      : cap(cap), md(EVP_MD_CTX_new()), writer(DiskWriter::shared(), std::move(file), nullptr) {
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) md.reset();
  }

  ChunkVerdict on_chunk(std::span<const char> chunk) override {
    if (writer.error()) return ChunkVerdict::stop();
    if (!writer.has_room()) return ChunkVerdict::hold();
    if (chunk.size() > cap - size) {
      too_large = true;
      return ChunkVerdict::stop();
    }
    if (!md || EVP_DigestUpdate(md.get(), chunk.data(), chunk.size()) != 1) {
      digest_failed = true;
      return ChunkVerdict::stop();
    }
    writer.append(size, chunk);
    size += chunk.size();
    writer.submit_if_due(std::chrono::steady_clock::now());
    return ChunkVerdict::take();
  }

  void when_ready(std::function<void()> resume) override { writer.when_room(std::move(resume)); }

  // Waits until every byte taken is written; the writer's sentence when a write failed.
  asio::awaitable<std::optional<std::string>> drain() {
    co_await writer.drain();
    co_return writer.error();
  }

  // 64 lower-case hex characters, or "" when the digest could not be computed.
  std::string hex_digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!md || digest_failed || EVP_DigestFinal_ex(md.get(), digest, &len) != 1) return {};
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      out += hex[digest[i] >> 4];
      out += hex[digest[i] & 0xF];
    }
    return out;
  }

  bool too_large = false;

 private:
  struct MdFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::uint64_t cap;
  std::uint64_t size = 0;
  bool digest_failed = false;
  std::unique_ptr<EVP_MD_CTX, MdFree> md;
  BlockWriter writer;
};

// A private temporary file in the temp folder, removed unless it was moved into place.
class InstallerFile {
 public:
  explicit InstallerFile(const std::filesystem::path& folder) : path((folder / kPartialTemplate).string()) {
    file = PartFile::create_private(path, error);
  }
  ~InstallerFile() {
    file.reset();
    if (!error.empty() || kept) return;
    (void)::unlink(path.c_str());
  }
  InstallerFile(const InstallerFile&) = delete;
  InstallerFile& operator=(const InstallerFile&) = delete;

  // Flushes the file and renames it to `target`, durably. The errno of a failure, or 0.
  int keep_as(const std::filesystem::path& target) {
    if (!file->flush()) return errno;
    if (::rename(path.c_str(), target.c_str()) != 0) return errno;
    kept = true;
    const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      (void)::fsync(dir);
      ::close(dir);
    }
    return 0;
  }

  std::string path;
  std::shared_ptr<PartFile> file;
  std::string error;  // why it could not be created

 private:
  bool kept = false;
};

}  // namespace

void remove_interrupted_installer_downloads(const std::filesystem::path& temp_dir) {
  const std::string_view stem = kPartialTemplate.substr(0, kPartialTemplate.size() - 6);
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(temp_dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != kPartialTemplate.size() || !name.starts_with(stem) || name == kInstallerName) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    std::error_code remove_ec;
    std::filesystem::remove(it->path(), remove_ec);
  }
}

asio::awaitable<std::optional<std::string>> install_update(const UpdateClient& client, const InstallHooks& hooks,
                                                           InstallLimits limits) {
  // Whatever lies under the final name is from an earlier attempt: the hand-over must only ever
  // find a file verified by this one, and a refused attempt leaves nothing there.
  const auto target = hooks.temp_dir / std::string(kInstallerName);
  std::error_code ignored;
  std::filesystem::remove(target, ignored);

  // The manifest is checked again rather than trusting what the page was shown.
  auto checked = co_await fetch_update_info(client);
  if (auto* error = std::get_if<std::string>(&checked)) co_return std::move(*error);
  const auto& info = std::get<UpdateInfo>(checked);
  if (!info.asset || !info.available) co_return std::string(kLatestAlready);
  if (!hooks.has_package_handler || !hooks.has_package_handler()) co_return std::string(kNoInstaller);

  UpdateFetch fetch(client.http, co_await asio::this_coro::executor, client.total);
  auto answer = co_await fetch.get(info.asset->url, client.settings.domain);
  if (auto* error = std::get_if<std::string>(&answer)) co_return std::move(*error);
  auto& response = *std::get<std::unique_ptr<HttpResponse>>(answer);
  const auto status = response.head().status;
  if (status >= 400 && status <= 599) co_return "Update server answered " + http_status_text(status);
  if (announces_more_than(response, limits.max_size)) co_return std::string(kTooLarge);

  InstallerFile part(hooks.temp_dir);
  if (!part.file) co_return part.error;
  std::optional<std::string> written;
  {
    HashingFileSink sink(part.file, limits.max_size);
    const auto read = co_await fetch.read(response, sink);
    // Whatever ended the body, nothing may still be on its way into the file when it is
    // renamed or removed.
    written = co_await sink.drain();
    if (sink.too_large) co_return std::string(kTooLarge);
    if (written) co_return *written;
    if (!read.complete) co_return read.error;
    if (!ascii_iequals(sink.hex_digest(), info.asset->sha256)) co_return std::string(kDigestMismatch);
  }
  if (const int error = part.keep_as(target)) co_return os_error(error);

  // From here on the transfers are stopped for this run of the program.
  if (hooks.shutdown) co_await hooks.shutdown();
  if (const auto error = hooks.hand_over(target)) co_return *error;
  hooks.exit();
  co_return std::nullopt;
}

}  // namespace velloran::updater
