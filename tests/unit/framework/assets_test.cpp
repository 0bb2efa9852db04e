/*
 * Checks the way from a page address to its content: address to packed path, path to MIME type,
 * path to packed bytes. The first two are tables of input and expected result. The last looks into
 * the assets built into the program and sends their paths back through the address mapping.
 */
#include "framework/assets.h"

#include <gtest/gtest.h>

namespace velloran::framework {
namespace {

// `nullopt` means refused. `%2e%2e` must be refused just like `..`, so the check has to hold for
// the decoded path, and `app.evil` shows that the host must match as a whole.
TEST(PageAssets, AddressesMapToPackedPaths) {
  struct Case {
    const char* uri;
    std::optional<std::string> path;
  } cases[] = {
      {"velloran://app/index.html", "index.html"},
      {"velloran://app/", "index.html"},
      {"velloran://app", "index.html"},
      {"velloran://app/index.html#done?id=7", "index.html"},
      {"velloran://app/#widget", "index.html"},
      {"velloran://app/assets/app.js?v=3", "assets/app.js"},
      {"VELLORAN://APP/logo.png", "logo.png"},
      {"velloran://app//assets//./x.css", "assets/x.css"},
      {"velloran://app/assets/", "assets/index.html"},
      {"velloran://app/a%20b.png", "a b.png"},
      {"velloran://app/../etc/passwd", std::nullopt},
      {"velloran://app/assets/%2e%2e/%2e%2e/x", std::nullopt},
      {"velloran://app/a%2", std::nullopt},
      {"velloran://app/a%zz", std::nullopt},
      {"velloran://app/a%00b", std::nullopt},
      {"velloran://app/a\\..\\b", std::nullopt},
      {"velloran://other/index.html", std::nullopt},
      {"velloran://app.evil/index.html", std::nullopt},
      {"https://app/index.html", std::nullopt},
      {"velloran:app/index.html", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_path_for_uri(c.uri), c.path) << c.uri;
}

// Only the end of the last path segment counts, in any case: `INDEX.CSS` is CSS, `dir.js/file` has
// no extension.
TEST(PageAssets, MimeTypesByExtension) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"index.html", "text/html"},
      {"assets/index-4f2a.js", "text/javascript"},
      {"assets/INDEX.CSS", "text/css"},
      {"logo.png", "image/png"},
      {"icons/x.svg", "image/svg+xml"},
      {"fonts/a.woff2", "font/woff2"},
      {"data.json", "application/json"},
      {"noext", "application/octet-stream"},
      {".hidden", "application/octet-stream"},
      {"dir.js/file", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type_for(c.path), c.type) << c.path;
}

TEST(PageAssets, ThePackedPageHasItsDocument) {
  const auto* index = find_asset("index.html");
  ASSERT_NE(index, nullptr);
  // The length comes from the asset, so the bytes need no closing zero.
  const std::string_view text(reinterpret_cast<const char*>(index->bytes.data()), index->bytes.size());
  EXPECT_NE(text.find("<title>Velloran</title>"), std::string_view::npos);
  EXPECT_EQ(find_asset("missing.html"), nullptr);
  EXPECT_EQ(find_asset(""), nullptr);
  // Each packed path must come back unchanged; a file with `#` or `%zz` in its name would be
  // packed but out of reach.
  for (const auto& asset : packed_assets()) EXPECT_EQ(asset_path_for_uri("velloran://app/" + std::string(asset.path)), std::string(asset.path));
}

}  // namespace
}  // namespace velloran::framework
