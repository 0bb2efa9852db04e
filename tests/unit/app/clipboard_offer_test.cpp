/*
 * Checks which clipboard texts are offered as downloads, and when. One table tests how an
 * extension is matched against a list of entries. The other test feeds sequences of reads through
 * run, which keeps one ClipboardWatch per sequence, so the result of a round can depend on the
 * rounds before it. An offer is expected as JSON with the link's url and a kind of http, torrent
 * or media.
 */
#include "app/clipboard_offer.h"

#include <gtest/gtest.h>

#include "settings/settings.h"

namespace velloran {
namespace {

using nlohmann::json;

TEST(ExtensionWanted, Table) {
  struct Case {
    const char* extension;
    const char* list;
    bool wanted;
  };
  // Matching ignores case, splits the list at spaces, tabs and newlines, and compares whole
  // entries: zi and zipx both miss ZIP. The star in R0* may stand for nothing, so r0 matches,
  // while r1 lacks the 0. An empty or blank list wants nothing.
  const Case cases[] = {
      {"zip", "ZIP EXE", true},       {"exe", "ZIP\tEXE\n", true},   {"zi", "ZIP", false},
      {"zipx", "ZIP", false},         {"r01", "R0*", true},          {"r0", "R0*", true},
      {"r1", "R0*", false},           {"anything", "*", true},       {"zip", "", false},
      {"zip", "   ", false},          {"7z", "7Z", true},            {"mp4", "zip mp4", true},
  };
  for (const auto& c : cases) EXPECT_EQ(extension_wanted(c.extension, c.list), c.wanted) << c.extension << " in " << c.list;
}

// A sequence of clipboard reads and what each round offers (nothing, or the link and its kind).
struct Step {
  std::optional<std::string> text;
  std::optional<json> offered;
};

json link(const std::string& url, const std::string& kind) { return json{{"url", url}, {"kind", kind}}; }

// start is the text already on the clipboard when the watch begins; it counts as seen, so a
// sequence that opens with the same link gets no offer.
void run(const char* name, std::string start, const std::vector<Step>& steps, const std::string& extensions) {
  ClipboardWatch watch{std::move(start)};
  for (std::size_t i = 0; i < steps.size(); ++i)
    EXPECT_EQ(watch.offer(steps[i].text, extensions), steps[i].offered) << name << ", round " << i;
}

TEST(ClipboardWatch, Rounds) {
  const std::string defaults = default_settings().captureExtensions;
  const std::string zip = "https://example.com/files/a.zip";
  // One character over the limit, the shortest text that is too long.
  const std::string big(kLargestClipboardText + 1, 'x');
  run("link on the clipboard at start is never offered", zip, {{zip, {}}, {zip, {}}}, defaults);
  run("same link twice is offered once", "", {{zip, link(zip, "http")}, {zip, {}}}, defaults);
  // Only the last text is compared, so hello in between makes the link new again.
  run("another text between two copies offers it again", "",
      {{zip, link(zip, "http")}, {"hello", {}}, {zip, link(zip, "http")}}, defaults);
  // Were big remembered as the last text, the third round would offer the zip link again.
  run("a too long text does not replace the last", "", {{zip, link(zip, "http")}, {big, {}}, {zip, {}}}, defaults);
  run("a text of exactly the limit is looked at", "",
      {{std::string(kLargestClipboardText, 'x'), {}}, {zip, link(zip, "http")}}, defaults);
  run("white space around the link is removed", "", {{"  \n" + zip + " \r\n", link(zip, "http")}}, defaults);
  run("unreadable clipboard changes nothing", zip, {{std::nullopt, {}}, {zip, {}}}, defaults);
  run("numbered archive part matches R0*", "",
      {{"https://example.com/big.R01", link("https://example.com/big.R01", "http")}}, defaults);
  run("page without an extension is not offered", "", {{"https://example.com/about", {}}}, defaults);
  run("extension not on the list is not offered", "", {{"https://example.com/page.html", {}}}, defaults);
  // The extension is zip, from the path before the question mark, and not exe from the fragment;
  // the url is still offered whole.
  run("query and fragment are not part of the extension", "",
      {{"https://example.com/a.zip?x=1.html#b.exe", link("https://example.com/a.zip?x=1.html#b.exe", "http")}}, defaults);
  run("a slash in the query does not move the extension", "",
      {{"https://example.com/a.zip?next=/home", link("https://example.com/a.zip?next=/home", "http")},
       {"https://example.com/dl?file=/x/y.zip", {}},
       {"https://example.com/dl#/x/y.zip", {}},
       {"https://example.com/a.zip#/section", link("https://example.com/a.zip#/section", "http")}},
      defaults);
  run("magnet link is offered as torrent", "",
      {{"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567",
        link("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567", "torrent")}},
      defaults);
  run("video page is offered as media", "",
      {{"https://www.youtube.com/watch?v=abc", link("https://www.youtube.com/watch?v=abc", "media")}}, defaults);
  // The empty list rules out the zip link, while magnet and stream links are expected whatever the
  // list holds.
  run("empty list: no file link, but magnet and stream links", "",
      {{zip, {}},
       {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567",
        link("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567", "torrent")},
       {"https://cdn.example.com/v/master.m3u8", link("https://cdn.example.com/v/master.m3u8", "media")}},
      "");
  run("the link is offered in its normalised form", "",
      {{"HTTPS://Example.COM/a.zip", link("https://example.com/a.zip", "http")}}, defaults);
  run("not a link", "", {{"ftp://example.com/a.zip", {}}, {"just words", {}}}, defaults);
}

}  // namespace
}  // namespace velloran
