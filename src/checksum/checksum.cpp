/*
 * Normalises a typed checksum and computes file digests in the same form, so that the two can be
 * compared as plain text. parse_checksum_spec turns the algorithm into the short name that
 * checksum_hex_length and hash_file recognise. hash_file then feeds the file through an OpenSSL
 * digest context block by block.
 */
#include "checksum/checksum.h"

#include "strings/ascii_case.h"
#include "strings/white_space.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <openssl/evp.h>



namespace velloran {

namespace {

// Closes the descriptor on every way out of hash_file. Keep one per descriptor, since a copy would
// close the same number twice.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::size_t checksum_hex_length(std::string_view algo) {
  if (algo == "md5") return 32;
  if (algo == "sha1") return 40;
  if (algo == "sha256") return 64;
  if (algo == "sha512") return 128;
  return 0;
}

std::optional<std::pair<std::string, std::string>> parse_checksum_spec(std::string_view algo,
                                                                     std::string_view expected) {
  // "SHA-256" becomes "sha256", which requires 64 digits. Dashes are dropped from the name but not
  // from the value, and a space inside the value makes the check fail.
  std::string name;
  for (char c : algo)
    if (c != '-') name.push_back(ascii_lower(c));
  const auto digits = checksum_hex_length(name);
  if (digits == 0) return std::nullopt;
  std::string value;
  for (char c : trim_white_space(expected)) value.push_back(ascii_lower(c));
  if (value.size() != digits) return std::nullopt;
  for (char c : value)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return std::make_pair(std::move(name), std::move(value));
}

std::optional<std::string> hash_file(const std::filesystem::path& path, std::string_view algo, std::error_code& error) {
  error.clear();
  FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    // errno is saved at once, before another call can change it.
    error = std::error_code(errno, std::generic_category());
    return std::nullopt;
  }
  // Names are compared exactly here: "SHA-1" would select SHA-256, so pass the name that
  // parse_checksum_spec returned.
  const EVP_MD* md = algo == "md5" ? EVP_md5() : algo == "sha1" ? EVP_sha1() : algo == "sha512" ? EVP_sha512() : EVP_sha256();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    error = std::make_error_code(std::errc::not_enough_memory);
    return std::nullopt;
  }
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    // A read may return fewer bytes than asked for, so just the first `got` bytes are hashed. Zero
    // means the end of the file, and a read interrupted by a signal is tried again.
    const auto got = ::read(file.fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      error = std::error_code(errno, std::generic_category());
      return std::nullopt;
    }
    if (got == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(got));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    // High half first, so the byte 0xAF becomes "af". A 32-byte SHA-256 digest gives the 64 digits
    // that checksum_hex_length states.
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xF]);
  }
  return out;
}

}  // namespace velloran
