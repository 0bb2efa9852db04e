/*
 * Checks the order that compare_versions puts on version texts. Parts compare as numbers, a
 * missing or unreadable part counts as 0, and equal versions are not newer, so the result is true
 * for a strictly higher candidate.
 */
#include <gtest/gtest.h>

#include "updater/manifest.h"

namespace velloran::updater {
namespace {

TEST(CompareVersions, Table) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  // 1.0.10 beats 1.0.9 because 10 > 9 as numbers, though not as text. A number after a hyphen
  // counts as a further part, a word there as 0.
  const Case cases[] = {
      {"1.0.2", "1.0.1", true},
      {"1.0.1", "1.0.2", false},
      {"v1.1", "1.0.9", true},
      {"vv1.1", "1.0.9", true},
      {"1.0.1.0", "1.0.1", false},
      {"1.0.1", "1.0.1.0", false},
      {"1.0.10", "1.0.9", true},
      {"1.0.1-beta", "1.0.1", false},
      {"1.0.1-2", "1.0.1", true},
      {"2", "1.9.9", true},
      {"1.0", "1.0.0", false},
      {"V1.0.2", "1.0.1", false},  // "V1" is no number: reads as 0.0.2
      {"1.0.1-rc1", "1.0.1", false},
      {"+1.0.2", "1.0.1", true},
      {"++1.0.2", "1.0.1", false},
      {"1..2", "1.0.1", true},
      {"99999999999999999999.0", "1.0", false},  // too large for 64 bits counts as 0
      {"18446744073709551615", "18446744073709551614", true},
      {"", "0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
  }
}

}  // namespace
}  // namespace velloran::updater
