#include "updater/install.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <asio/this_coro.hpp>
#include <openssl/evp.h>

#include "updater/fetch.h"
#include "http/status_text.h"

namespace velloran::updater {
namespace {

std::string os_error(int code) { return std::strerror(code); }

// The installer on its way in: written to a private file while its SHA-256 is computed, within
// the size cap. Runs on the transfer thread, which only writes into the page cache here.
class HashingFileSink final : public BodySink {
 public:
  HashingFileSink(int fd, std::uint64_t cap) : fd(fd), cap(cap), md(EVP_MD_CTX_new()) {
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) md.reset();
  }

  ChunkVerdict on_chunk(std::span<const char> chunk) override {
    if (chunk.size() > cap - size) {
      too_large = true;
      return ChunkVerdict::stop();
    }
    size += chunk.size();
    if (!md || EVP_DigestUpdate(md.get(), chunk.data(), chunk.size()) != 1) {
      write_error = EIO;
      return ChunkVerdict::stop();
    }
    const char* p = chunk.data();
    std::size_t left = chunk.size();
    while (left > 0) {
      const ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_error = n < 0 ? errno : EIO;
        return ChunkVerdict::stop();
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return ChunkVerdict::take();
  }

  // 64 lower-case hex characters, or "" when the digest could not be computed.
  std::string hex_digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!md || EVP_DigestFinal_ex(md.get(), digest, &len) != 1) return {};
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      out += hex[digest[i] >> 4];
      out += hex[digest[i] & 0xF];
    }
    return out;
  }

  bool too_large = false;
  int write_error = 0;

 private:
  struct MdFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  int fd;
  std::uint64_t cap;
  std::uint64_t size = 0;
  std::unique_ptr<EVP_MD_CTX, MdFree> md;
};

// A temporary file in the temp folder, removed unless it was moved into place.
class PartFile {
 public:
  explicit PartFile(const std::filesystem::path& folder) : path((folder / "Velloran-update.XXXXXX").string()) {
    fd = ::mkstemp(path.data());
    if (fd < 0) error = errno;
    created = fd >= 0;
  }
  ~PartFile() {
    if (fd >= 0) ::close(fd);
    if (created && !kept) (void)::unlink(path.c_str());
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // Flushes the file and renames it to `target`, durably. The errno of a failure, or 0.
  int keep_as(const std::filesystem::path& target) {
    if (::fsync(fd) != 0) return errno;
    if (::close(fd) != 0) {
      fd = -1;
      return errno;
    }
    fd = -1;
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
  int fd = -1;
  int error = 0;

 private:
  bool created = false;
  bool kept = false;
};

bool same_digest(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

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
  if (const auto length = response.head().header("content-length")) {
    const auto digits = !length->empty() && length->find_first_not_of("0123456789") == std::string::npos;
    if (digits && (length->size() > 19 || std::stoull(*length) > limits.max_size)) co_return std::string(kTooLarge);
  }

  PartFile part(hooks.temp_dir);
  if (part.fd < 0) co_return os_error(part.error);
  HashingFileSink sink(part.fd, limits.max_size);
  const auto read = co_await fetch.read(response, sink);
  if (sink.too_large) co_return std::string(kTooLarge);
  if (sink.write_error) co_return os_error(sink.write_error);
  if (!read.complete) co_return read.error;
  if (!same_digest(sink.hex_digest(), info.asset->sha256)) co_return std::string(kDigestMismatch);
  if (const int error = part.keep_as(target)) co_return os_error(error);

  // From here on the transfers are stopped for this run of the program.
  if (hooks.shutdown) co_await hooks.shutdown();
  if (const auto error = hooks.hand_over(target)) co_return *error;
  hooks.exit();
  co_return std::nullopt;
}

}  // namespace velloran::updater
