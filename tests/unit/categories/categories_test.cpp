/*
 * Checks how a download is sorted into a category from its name and MIME type. Three table-driven
 * suites follow the steps: url_extension cuts the extension out of a path or URL,
 * category_of_extension looks it up, and category_of falls back to the MIME type when the
 * extension is unknown. Each suite has a case struct, a fixture that carries it as the parameter,
 * one test body and a table, so a new case is just a new row.
 */
#include "categories/categories.h"

#include <gtest/gtest.h>

#include <string>

namespace velloran {
namespace {

// The label becomes part of the test's name, so it must be unique in its table and use only
// letters, digits and underscores.
struct ExtensionCase {
  const char* label;
  std::string text;
  std::string extension;
};
// gtest finds this by argument-dependent lookup, so it must stay in the struct's namespace.
// Without it a failure would show the struct as raw bytes.
void PrintTo(const ExtensionCase& c, std::ostream* os) { *os << c.label; }

class UrlExtension : public ::testing::TestWithParam<ExtensionCase> {};

// The expected extension comes without its dot and with ASCII letters in lower case; an empty
// string means there is none.
TEST_P(UrlExtension, TakesTheLastSegmentsExtension) {
  EXPECT_EQ(url_extension(GetParam().text), GetParam().extension);
}

// The expected values fix the order of the cuts: first the last slash, then the query or fragment.
// "/get?file=a/b.pdf" therefore leaves "b.pdf" and gives "pdf", while "/a.zip?next=/home" leaves
// "home" and gives nothing. Cutting at "?" first would turn these into an empty string and "zip".
const ExtensionCase extension_cases[] = {
    {"windows_path_double_extension", "C:\\Users\\me\\backup.tar.gz", "gz"},
    {"ends_in_dot", "name.", ""},
    {"no_dot", "README", ""},
    {"upper_case_before_fragment", "/v/Clip.MP4#t=10", "mp4"},
    {"query_cut", "/a/file.zip?x=1.2", "zip"},
    {"dot_in_folder_only", "/v1.2/file", ""},
    {"leading_dot_name", ".bashrc", "bashrc"},
    {"slash_inside_query", "/get?file=a/b.pdf", "pdf"},
    {"query_with_slash_and_no_dot", "/a.zip?next=/home", ""},
    {"empty", "", ""},
    {"trailing_slash", "/dir.d/", ""},
    {"non_ascii_kept_as_is", "/x.ÄBC", "Äbc"},
};

INSTANTIATE_TEST_SUITE_P(Cases, UrlExtension, ::testing::ValuesIn(extension_cases),
                         [](const auto& info) { return std::string(info.param.label); });

// An empty category means the extension is not in the table, which is different from
// Category::Other: it lets category_of go on to the MIME type.
struct TableCase {
  std::string extension;
  std::optional<Category> category;
};
void PrintTo(const TableCase& c, std::ostream* os) { *os << c.extension; }

class ExtensionTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(ExtensionTable, LooksUpTheCategory) {
  EXPECT_EQ(category_of_extension(GetParam().extension), GetParam().category);
}

// The lookup folds case but does not trim, so "mp4 " with a blank finds nothing. Web page, data
// and stream list extensions such as html, json and m3u8 have no category on purpose of the table:
// their rows expect no value.
const TableCase table_cases[] = {
    {"MP4", Category::Video},       {"Jpeg", Category::Images},
    {"webm", Category::Video},      {"opus", Category::Music},
    {"numbers", Category::Documents}, {"msixbundle", Category::Programs},
    {"afdesign", Category::Images}, {"torrent", Category::Torrents},
    {"z", Category::Compressed},    {"img", Category::Compressed},
    {"iso", Category::Compressed},  {"bin", Category::Programs},
    {"ts", Category::Video},        {"key", Category::Documents},
    {"html", std::nullopt},         {"htm", std::nullopt},
    {"php", std::nullopt},          {"asp", std::nullopt},
    {"json", std::nullopt},         {"xml", std::nullopt},
    {"m3u8", std::nullopt},         {"mpd", std::nullopt},
    {"", std::nullopt},             {"mp4 ", std::nullopt},
    // Only ASCII letters fold: the Kelvin sign is not a "k".
    {"\u212Aey", std::nullopt},     {"jpég", std::nullopt},
};

// Extensions cannot serve as test names directly, since gtest allows only letters, digits and
// underscores and wants each name once.
INSTANTIATE_TEST_SUITE_P(Cases, ExtensionTable, ::testing::ValuesIn(table_cases),
                         [](const auto& info) {
                           std::string name;
                           for (const char ch : info.param.extension) {
                             // The cast matters: isalnum is undefined for negative values, which
                             // the bytes of non-ASCII letters have where char is signed.
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           // The index keeps names distinct and non-empty even when the extension
                           // says nothing: the empty one becomes "e22_" and "mp4 " becomes
                           // "e23_mp4_".
                           return "e" + std::to_string(info.index) + "_" + name;
                         });

// Here the category is not optional, because category_of ends in Category::Other when neither
// source decides. A missing mime and an empty one are separate cases with that same outcome.
struct MimeCase {
  const char* label;
  std::string name;
  std::optional<std::string> mime;
  Category category;
};
void PrintTo(const MimeCase& c, std::ostream* os) { *os << c.label; }

class CategoryOf : public ::testing::TestWithParam<MimeCase> {};

TEST_P(CategoryOf, UsesTheExtensionThenTheMimeType) {
  const auto& c = GetParam();
  // Turns the optional string into an optional view. The view points into the parameter, which
  // gtest keeps alive for the whole test, so nothing dangles.
  const auto mime = c.mime ? std::optional<std::string_view>(*c.mime) : std::nullopt;
  EXPECT_EQ(category_of(c.name, mime), c.category);
}

// Several rows fix an order of rules. "a.zip" stays Compressed despite video/mp4; "index.php" has
// no category by extension, so text/html makes it Documents; application/epub+zip must reach the
// document rule before the one that looks for "zip". Parameters after ";" are dropped, and blanks
// and capitals do not matter. The torrent type must match whole, so one extra character gives
// Other.
const MimeCase mime_cases[] = {
    {"extension_wins_over_mime", "a.zip", "video/mp4", Category::Compressed},
    {"no_mime", "a", std::nullopt, Category::Other},
    {"unknown_extension_no_mime", "page.html", std::nullopt, Category::Other},
    {"video_with_codecs", "clip", "video/mp4; codecs=\"avc1\"", Category::Video},
    {"audio", "a", "audio/mpeg", Category::Music},
    {"image", "a", "image/webp", Category::Images},
    {"pdf", "a", "application/pdf", Category::Documents},
    {"text_capitals_and_blanks", "a", "  TEXT/Plain ", Category::Documents},
    {"text_html", "a", "text/html", Category::Documents},
    {"page_extension_falls_back", "index.php", "text/html; charset=utf-8", Category::Documents},
    {"open_xml",  "a",
     "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
     Category::Documents},
    {"epub_before_zip_rule", "a", "application/epub+zip", Category::Documents},
    {"msword", "a", "application/msword", Category::Documents},
    {"seven_z", "a", "application/x-7z-compressed", Category::Compressed},
    {"tar", "a", "application/x-tar", Category::Compressed},
    {"gzip", "a", "application/gzip", Category::Compressed},
    {"xz", "a", "application/x-xz", Category::Compressed},
    // "tar" is looked for anywhere, the part before "/" included.
    {"contains_anywhere", "a", "startar/x", Category::Compressed},
    {"torrent_whole_essence", "a", "application/x-bittorrent", Category::Torrents},
    {"torrent_with_suffix_is_other", "a", "application/x-bittorrent2", Category::Other},
    {"windows_executable", "a", "application/x-msdownload", Category::Programs},
    {"msi", "a", "application/x-msi", Category::Programs},
    {"disk_image", "a", "application/x-apple-diskimage", Category::Programs},
    {"apk", "a", "application/vnd.android.package-archive", Category::Programs},
    {"elf", "a", "application/x-executable", Category::Programs},
    {"octet_stream", "a", "application/octet-stream", Category::Other},
    {"empty_mime", "a", "", Category::Other},
    {"unicode_blank_trimmed", "a", "\u00A0video/mp4\u3000", Category::Video},
};

// Labels are used as test names unchanged, so the rule given for ExtensionCase holds for these
// too.
INSTANTIATE_TEST_SUITE_P(Cases, CategoryOf, ::testing::ValuesIn(mime_cases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace velloran
