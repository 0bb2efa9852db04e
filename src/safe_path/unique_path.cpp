#include "safe_path/unique_path.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include <openssl/rand.h>

#include "safe_path/sanitize.h"

namespace velloran {
namespace {

// lstat, not stat: a dangling symlink still occupies the name, and writing through it would
// land somewhere else.
bool exists_on_disk(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::string random_uuid() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::random_device device;
    for (auto& byte : bytes) {
      byte = static_cast<unsigned char>(device());
    }
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::array<char, 37> text{};
  std::snprintf(text.data(), text.size(),
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return std::string(text.data(), 36);
}

// "stem<added>ext" within the name limit: the stem is cut (never inside a character, and
// without the dots and blanks the cut leaves at its end) so that the added text and a short
// extension stay whole. A numbered name must fit where the name it numbers fits: a longer one
// would be cut back to the very name it was to stand apart from the moment it is cleaned again.
std::string fitted(std::string_view name, std::string_view added) {
  const auto dot = name.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  std::string_view extension = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  if (stem.size() + added.size() + extension.size() > max_file_name_bytes && extension.size() >= 13) {
    // No extension the cut keeps (as sanitize_file_name keeps none that long): the added text ends it.
    stem = name;
    extension = {};
  }
  const std::size_t room = max_file_name_bytes - added.size() - extension.size();
  if (stem.size() > room) {
    std::size_t keep = room;
    while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
    stem = stem.substr(0, keep);
    while (!stem.empty() && (stem.back() == '.' || stem.back() == ' ')) stem.remove_suffix(1);
  }
  std::string out;
  out.reserve(stem.size() + added.size() + extension.size());
  out.append(stem).append(added).append(extension);
  return out;
}

}  // namespace

std::filesystem::path numbered_variant(const std::filesystem::path& folder, std::string_view name, int n) {
  return folder / fitted(name, " (" + std::to_string(n) + ")");
}

std::filesystem::path unique_target_path(const std::filesystem::path& folder,
                                         std::string_view raw_name,
                                         const ReservedPathPredicate& reserved, int first_number) {
  const std::string name = sanitize_file_name(raw_name);
  const auto is_free = [&](const std::filesystem::path& candidate) {
    return !exists_on_disk(candidate) && !(reserved && reserved(candidate));
  };
  auto candidate = folder / name;
  if (is_free(candidate)) {
    return candidate;
  }
  for (int n = std::max(first_number, 2); n <= max_numbered_variant; ++n) {
    candidate = numbered_variant(folder, name, n);
    if (is_free(candidate)) {
      return candidate;
    }
  }
  return folder / fitted(name, "-" + random_uuid());
}

ReservedPathPredicate reserved_by_others(std::vector<std::filesystem::path> targets,
                                         std::filesystem::path own_target) {
  return [targets = std::move(targets),
          own = std::move(own_target)](const std::filesystem::path& candidate) {
    for (const auto& target : targets) {
      if (target == candidate && target != own) {
        return true;
      }
    }
    return false;
  };
}

}  // namespace velloran
