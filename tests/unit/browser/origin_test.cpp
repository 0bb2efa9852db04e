#include <gtest/gtest.h>

#include <string>

#include "native_host/extension_id.h"

namespace velloran {
namespace {

TEST(AllowedOrigin, AcceptsOnlyOurExtensionExactly) {
  const std::string chromium = "chrome-extension://" + std::string(kChromiumExtensionId);
  const std::string firefox(kFirefoxExtensionId);
  std::string upper = chromium;
  for (std::size_t i = 19; i < upper.size(); ++i) upper[i] = static_cast<char>(upper[i] - 'a' + 'A');
  const struct {
    std::string origin;
    bool allowed;
  } cases[] = {
      {chromium + "/", true},
      {chromium, true},
      {"  " + chromium + "/\n", true},
      {"\u00a0" + chromium + "/\u3000", true},  // Unicode white space counts too
      {firefox, true},
      {" " + firefox + "\t", true},
      {upper + "/", false},
      {"chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/", false},
      {chromium + "/popup.html", false},
      {chromium + "//", false},
      {"chrome-extension://" + firefox, false},
      {"chrome-extension://" + firefox + "/", false},
      {"moz-extension://" + std::string(kChromiumExtensionId), false},
      {"", false},
      {"chrome-extension://", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_origin(c.origin), c.allowed) << "[" << c.origin << "]";
}

TEST(AllowedOrigin, IdentifiersHaveTheirPublishedShape) {
  EXPECT_EQ(kChromiumExtensionId.size(), 32u);
  for (char c : kChromiumExtensionId) EXPECT_TRUE(c >= 'a' && c <= 'p');
  EXPECT_EQ(kFirefoxExtensionId.size(), 27u);
  EXPECT_NE(kFirefoxExtensionId.find('@'), std::string_view::npos);
}

}  // namespace
}  // namespace velloran
