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

}  // namespace

std::filesystem::path numbered_variant(const std::filesystem::path& folder, std::string_view name, int n) {
  const auto dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  const std::string_view extension = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  std::string numbered;
  numbered.reserve(name.size() + 8);
  numbered.append(stem).append(" (").append(std::to_string(n)).append(")").append(extension);
  return folder / numbered;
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
  const auto dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
  return folder / (stem + "-" + random_uuid() + extension);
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
