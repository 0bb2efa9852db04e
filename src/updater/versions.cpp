/*
 * Orders two version texts by splitting each into numbers and comparing them from left to right,
 * so "1.10" is newer than "1.9".
 */
#include <algorithm>
#include <cstdint>
#include <vector>

#include "updater/manifest.h"

namespace velloran::updater {
namespace {

std::uint64_t piece_value(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return 0;
  std::uint64_t v = 0;
  for (const char c : piece) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v cannot wrap; a number beyond 64 bits counts as 0.
    if (v > (UINT64_MAX - digit) / 10) return 0;
    v = v * 10 + digit;
  }
  return v;
}

std::vector<std::uint64_t> version_numbers(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  std::vector<std::uint64_t> out;
  std::size_t start = 0;
  // Runs one step past the end to close the last piece; "v1.2-beta" gives 1, 2, 0.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.' || text[i] == '-') {
      out.push_back(piece_value(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

bool compare_versions(std::string_view candidate, std::string_view current) {
  const auto a = version_numbers(candidate);
  const auto b = version_numbers(current);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    // Missing pieces count as 0, so "1.2" and "1.2.0" are equal and neither is newer.
    const std::uint64_t x = i < a.size() ? a[i] : 0;
    const std::uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

}  // namespace velloran::updater
