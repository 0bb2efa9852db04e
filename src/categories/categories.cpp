/*
 * Sorts a download into a category by looking up its extension in a table built and sorted at
 * compile time, and by trying MIME rules when that finds nothing. category_of ties the steps
 * together: url_extension cuts out the extension, category_of_extension searches the table, and
 * category_of_mime_essence gets the trimmed, lower-cased type without its parameters. A known
 * extension wins even when the MIME type disagrees.
 */
#include "categories/categories.h"

#include <algorithm>
#include <array>
#include <utility>

#include "strings/ascii_case.h"
#include "strings/white_space.h"

namespace velloran {
namespace {

using Entry = std::pair<std::string_view, Category>;

// Splits the word lists at single spaces into (extension, category) pairs. Keep the space at the
// end of each continued literal, or the last word of one line joins the first of the next. Write
// extensions in lower case, because lookups are lower-cased first, and list each one once: the
// sort compares the text alone, so it would not settle which of two equal entries is found.
constexpr auto make_table() {
  constexpr std::pair<Category, std::string_view> groups[] = {
      {Category::Video,
       "qt rm ts 3g2 3gp asf avi f4v flv m4v mkv mov mp4 mpe mpg mts mxf ogv vob wmv divx m2ts "
       "mpeg rmvb webm"},
      {Category::Music,
       "au ra wv aac ac3 aif amr ape dts m4a m4b m4r mid mka mp2 mp3 mpa oga ogg wav wma aiff "
       "alac flac midi opus"},
      {Category::Documents,
       "md azw csv doc dot fb2 key odg odp ods odt pdf pot pps ppt rtf txt xls xps azw3 djvu docm "
       "docx dotx epub idml indd mobi oxps potx ppsx pptm pptx xlsb xlsm xlsx afpub pages "
       "numbers"},
      {Category::Compressed,
       "z 7z gz lz xz ace arj bz2 cab img iso lha lzh rar tar tbz tgz txz zip zst gzip lzma tbz2 "
       "zipx"},
      {Category::Programs,
       "aab apk bin crx deb dmg exe ipa jar msi msu pkg rpm xpi apks appx msix snap xapk appimage "
       "appxbundle msixbundle"},
      {Category::Images,
       "ai xd arw bmp cdr cdt cmx cpt cr2 cr3 dng eps fig gif ico jpg kra nef orf png psb psd raf "
       "raw svg tif xcf avif clip heic heif jfif jpeg tiff webp sketch afphoto afdesign"},
      {Category::Torrents, "torrent"},
  };
  // The size must change with every extension added or removed. The stored views point into string
  // literals, so they stay valid after this function returns.
  std::array<Entry, 175> table{};
  std::size_t n = 0;
  for (const auto& [category, words] : groups) {
    std::size_t start = 0;
    while (start < words.size()) {
      auto end = words.find(' ', start);
      if (end == std::string_view::npos) {
        end = words.size();
      }
      table[n++] = {words.substr(start, end - start), category};
      start = end + 1;
    }
  }
  // A wrong count fails the constant evaluation: the table is exactly what is listed above.
  if (n != table.size()) {
    throw "extension table size";
  }
  // The binary search in category_of_extension depends on this order.
  std::sort(table.begin(), table.end(),
            [](const Entry& a, const Entry& b) { return a.first < b.first; });
  return table;
}

constexpr auto extension_table = make_table();

// The MIME rules, in the order they are tried.
Category category_of_mime_essence(std::string_view essence) {
  const auto contains = [&](std::string_view part) {
    return essence.find(part) != std::string_view::npos;
  };
  if (essence.starts_with("video/")) return Category::Video;
  if (essence.starts_with("audio/")) return Category::Music;
  if (essence.starts_with("image/")) return Category::Images;
  if (essence == "application/pdf") return Category::Documents;
  if (essence.starts_with("text/")) return Category::Documents;
  if (contains("officedocument")) return Category::Documents;
  // Must stay ahead of the archive rules: "application/epub+zip" contains "zip" and would
  // otherwise become Compressed.
  if (essence == "application/epub+zip" || essence == "application/msword") {
    return Category::Documents;
  }
  if (contains("zip") || contains("rar") || contains("7z") || contains("tar") ||
      contains("gzip")) {
    return Category::Compressed;
  }
  if (contains("x-xz")) return Category::Compressed;
  if (essence == "application/x-bittorrent") return Category::Torrents;
  if (contains("msdownload") || contains("x-msi")) return Category::Programs;
  if (contains("apple-diskimage")) return Category::Programs;
  if (contains("android.package")) return Category::Programs;
  if (essence == "application/x-executable") return Category::Programs;
  return Category::Other;
}

}  // namespace

std::string url_extension(std::string_view text) {
  const auto slash = text.find_last_of("/\\");
  std::string_view segment = slash == std::string_view::npos ? text : text.substr(slash + 1);
  segment = segment.substr(0, segment.find_first_of("?#"));
  const auto dot = segment.rfind('.');
  if (dot == std::string_view::npos) {
    return {};
  }
  // The last dot decides, so "a.tar.gz" gives "gz". A name that ends in a dot gives an empty text,
  // which category_of_extension treats as unknown.
  return ascii_lower(segment.substr(dot + 1));
}

std::optional<Category> category_of_extension(std::string_view extension) {
  if (extension.empty()) {
    return std::nullopt;
  }
  const std::string key = ascii_lower(extension);
  const auto it = std::lower_bound(
      extension_table.begin(), extension_table.end(), key,
      [](const Entry& entry, const std::string& k) { return entry.first < k; });
  // lower_bound gives the first entry not less than the key, which may be a different extension,
  // so equality has to be checked as well.
  if (it == extension_table.end() || it->first != key) {
    return std::nullopt;
  }
  return it->second;
}

Category category_of(std::string_view file_name, std::optional<std::string_view> mime_type) {
  if (const auto known = category_of_extension(url_extension(file_name))) {
    return *known;
  }
  if (!mime_type) {
    return Category::Other;
  }
  // "Video/MP4; codecs=x" becomes "video/mp4". Without a ";" find returns npos and substr keeps
  // the whole value.
  const auto essence = ascii_lower(trim_white_space(mime_type->substr(0, mime_type->find(';'))));
  return category_of_mime_essence(essence);
}

}  // namespace velloran
