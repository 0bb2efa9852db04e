// Tests that need a program of the system (nginx, Chromium, yt-dlp, Xvfb...). A local run
// without it skips the test with a word; in CI (CI=true), where every test must run, the test
// fails instead and names what is missing.
#pragma once

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace velloran::test {

inline bool in_ci() {
  const char* value = std::getenv("CI");
  if (!value) return false;
  const std::string_view v(value);
  return v == "true" || v == "TRUE" || v == "True" || v == "1" || v == "yes";
}

}  // namespace velloran::test

// In a test body or a fixture's SetUp: VL_NEED_TOOL(Nginx::available(), "nginx is not installed").
#define VL_NEED_TOOL(available, missing)                                                      \
  if (!(available)) {                                                                           \
    if (::velloran::test::in_ci()) GTEST_FAIL() << (missing) << " (CI runs every test; run scripts/setup)"; \
    GTEST_SKIP() << (missing);                                                                  \
  } else                                                                                        \
    static_cast<void>(0)
