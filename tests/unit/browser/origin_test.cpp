/*
 * Checks which origins is_allowed_origin accepts and that the extension identifiers built into the
 * program match the extension itself. The first test runs near misses of the two accepted
 * identifiers. The others check the identifiers' form, then derive the Chromium one afresh from
 * the key in the identity file, so a change on one side alone fails here.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "native_host/extension_id.h"

namespace velloran {
namespace {

TEST(AllowedOrigin, AcceptsOnlyOurExtensionExactly) {
  // Kept without the final slash, since the origin is accepted both with and without one; the
  // cases add what they need.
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

// Chromium names an unpacked extension after its manifest's key: the first 16 bytes of the
// SHA-256 of the key's DER bytes, each half-byte written as a letter from a (0) to p (15).
std::string chromium_id_of(const std::string& base64_key) {
  std::string der(base64_key.size(), '\0');
  // EVP_DecodeBlock turns each 4 characters into 3 bytes and counts padding as zero bytes, so a
  // key ending in "==" comes out 2 bytes too long. The resize below takes off one byte per "=", as
  // extra zeros would change the hash.
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                                reinterpret_cast<const unsigned char*>(base64_key.data()), static_cast<int>(base64_key.size()));
  // Text that is not base64 gives an empty identifier, which then fails the caller's comparison.
  if (n < 0) return {};
  der.resize(static_cast<std::size_t>(n) - static_cast<std::size_t>(std::count(base64_key.end() - 2, base64_key.end(), '=')));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(der.data(), der.size(), md, &len, EVP_sha256(), nullptr);
  std::string id;
  // The high half of each byte comes first: 0x1f gives "bp". 16 bytes make the 32 letters the size
  // check above expects.
  for (int i = 0; i < 16; ++i) (id += static_cast<char>('a' + (md[i] >> 4))) += static_cast<char>('a' + (md[i] & 15));
  return id;
}

TEST(AllowedOrigin, IdentifiersAreTheShippedExtensions) {
  // The path is a macro set by the build. A missing "key" or "firefoxId" makes at() throw, which
  // fails the test.
  const auto identity = nlohmann::json::parse(std::ifstream(VELLORAN_EXTENSION_IDENTITY));
  EXPECT_EQ(chromium_id_of(identity.at("key").get<std::string>()), kChromiumExtensionId);
  EXPECT_EQ(identity.at("firefoxId").get<std::string>(), kFirefoxExtensionId);
}

}  // namespace
}  // namespace velloran
