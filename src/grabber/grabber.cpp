/*
 * Crawls breadth-first from a start page and collects the links that point to files. grab_site
 * checks the request, then takes addresses from a queue, gets each page through the caller's
 * fetcher, decodes it to UTF-8 and scans it for links; a link is recorded as a file, queued one
 * level deeper, or dropped. Two sets keep pages from being fetched twice and files from being
 * listed twice. The first fetch settles which addresses the later ones may reach. The result can
 * then be written as JSON.
 */
#include "grabber/grabber.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>

#include "categories/categories.h"
#include "grabber/private_host.h"
#include "http/probe.h"
#include "json/writer.h"
#include "log/address.h"
#include "log/log.h"
#include "regex/regex.h"
#include "store/enums.h"
#include "strings/ascii_case.h"
#include "strings/text_cut.h"
#include "strings/white_space.h"
#include "text/decode.h"
#include "url/url.h"
#include "validate/link.h"

namespace velloran {
namespace {

// Finds attributes in the plain text without parsing the HTML, so matches in scripts and comments
// count too. Group 1 is the value; unquoted values are not matched.
constexpr std::string_view kAttributePattern =
    R"((?i)(?:href|src|data-src|data-href|content)\s*=\s*["']([^"'<>]+)["'])";

// Compiled once, on first use, and shared by later scans.
const regex::Pattern& attribute_pattern() {
  static const regex::Pattern pattern(kAttributePattern);
  return pattern;
}

// Expects lower case. These extensions are followed as pages unless the caller asks for them as
// files.
bool is_page_extension(std::string_view ext) {
  return ext == "htm" || ext == "html" || ext == "php" || ext == "asp" || ext == "aspx";
}

// The "charset" parameter of a Content-Type value, without quotes.
std::optional<std::string> charset_of(std::string_view content_type) {
  // Walks the parameters after the first semicolon: for text/html; charset="UTF-8" the result is
  // UTF-8. An empty charset is passed over and the search goes on.
  std::size_t at = content_type.find(';');
  while (at != std::string_view::npos) {
    std::string_view param = content_type.substr(at + 1);
    const std::size_t next = param.find(';');
    if (next != std::string_view::npos) param = param.substr(0, next);
    param = trim_white_space(param);
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && ascii_lower(trim_white_space(param.substr(0, eq))) == "charset") {
      std::string_view value = trim_white_space(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (!value.empty()) return std::string(value);
    }
    // `next` counts from the start of the parameter, which is at + 1, so both are added to get
    // back to a position in the whole value.
    at = next == std::string_view::npos ? next : at + 1 + next;
  }
  return std::nullopt;
}

// Falls back to UTF-8 when the label is missing or decoding with it fails. If that fails as well
// the text is empty, and the page simply yields no links.
std::string decode_page(const std::string& body, std::string_view content_type) {
  // A byte order mark wins over the label; the decoder looks for it itself.
  if (const auto label = charset_of(content_type)) {
    if (auto text = text::decode_to_utf8(body, *label)) return std::move(*text);
  }
  return text::decode_to_utf8(body, "utf-8").value_or(std::string());
}

// The search resumes behind the inserted text, so "&amp;amp;" becomes "&amp;" and is not unescaped
// a second time. `from` must not be empty, or the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// Returns absolute http(s) links in page order. Duplicates stay in; grab_site sorts them out.
std::vector<Url> collect_links(std::string_view text, const Url& page) {
  std::vector<Url> links;
  regex::Search search(attribute_pattern(), text);
  while (search.next()) {
    std::string value(trim_white_space(search.group_text(1)));
    replace_all(value, "&amp;", "&");
    // A bare fragment would resolve to the page itself, and the other prefixes do not lead to a
    // page or file to fetch.
    if (value.starts_with("#") || value.starts_with("javascript:") || value.starts_with("mailto:") ||
        value.starts_with("data:")) {
      continue;
    }
    auto link = Url::parse(value, &page);
    if (!link || (link->scheme() != "http" && link->scheme() != "https")) continue;
    links.push_back(std::move(*link));
  }
  // The links after the point where the search stopped are missing from the result.
  if (search.gave_up()) {
    log::get("velloran_lib::grabber")
        ->warn("link scan of {} gave up after {} links: the page is too costly to search",
               log::loggable_address(page.href()), links.size());
  }
  return links;
}

}  // namespace

// Splits at spaces, commas and semicolons and keeps the first of equal entries: ".MP4, zip;.zip"
// gives mp4 and zip. The loop runs one step past the end so that the last piece is closed like the
// others.
std::vector<std::string> parse_grab_types(std::string_view types) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= types.size(); ++i) {
    if (i < types.size() && types[i] != ' ' && types[i] != ',' && types[i] != ';') continue;
    std::string_view piece = trim_white_space(types.substr(start, i - start));
    while (!piece.empty() && piece.front() == '.') piece.remove_prefix(1);
    std::string ext = ascii_lower(piece);
    if (!ext.empty() && std::find(out.begin(), out.end(), ext) == out.end()) out.push_back(std::move(ext));
    start = i + 1;
  }
  return out;
}

// `ok` tells that the request was valid and the crawl ran. A page that cannot be fetched is
// skipped, so `ok` can come with an empty file list.
GrabOutcome grab_site(const GrabRequest& request, const PageFetcher& fetch, const GrabLimits& limits) {
  GrabOutcome outcome;
  const auto checked = parse_link(request.url);
  if (const auto* error = std::get_if<LinkError>(&checked)) {
    outcome.error = std::string(link_error_message(*error));
    return outcome;
  }
  const std::uint32_t max_depth = std::min(request.depth, limits.max_depth);
  const auto start = Url::parse(request.url);
  if (!start) {
    outcome.error = "Invalid start page";
    return outcome;
  }
  if (start->scheme() != "http" && start->scheme() != "https") {
    outcome.error = "Only http(s) pages can be grabbed";
    return outcome;
  }
  const std::vector<std::string> types = parse_grab_types(request.types);
  const auto wanted = [&](const std::string& ext) { return std::find(types.begin(), types.end(), ext) != types.end(); };
  const std::string start_host = start->hostname();
  // A crawl that starts at a name of the public web may reach public addresses only, whatever
  // its pages link to or redirect to, and whatever their names resolve to. The start page's own
  // first connection decides: a name that the user's network resolves to a private address is
  // the user's own choice.
  AddressRule rule = is_private_host(start_host) || is_local_name(start_host) ? AddressRule::Any
                                                                               : AddressRule::FirstDecides;

  // Taking from the front and adding at the back visits pages nearest to the start first, so the
  // limits cut off the deepest ones.
  std::deque<std::pair<std::string, std::uint32_t>> queue{{start->href(), 0}};
  std::unordered_set<std::string> visited;
  std::unordered_set<std::string> found;
  outcome.ok = true;
  while (!queue.empty()) {
    auto [address, depth] = std::move(queue.front());
    queue.pop_front();
    // Both limits are tested between pages, so the page that reaches max_files is still read to
    // its end. Failed fetches count towards max_pages.
    if (visited.size() >= limits.max_pages || outcome.files.size() >= limits.max_files) break;
    // An address may be queued several times before its first visit; the repeats are dropped here.
    if (!visited.insert(address).second) continue;

    PageAnswer answer = fetch(address, rule);
    // The size is 1 only after the first fetch. The rule is settled here, before any later page is
    // requested.
    if (rule == AddressRule::FirstDecides && visited.size() == 1) {
      rule = answer.private_start ? AddressRule::Any : AddressRule::PublicOnly;
    }
    if (!answer.ok) continue;
    if (ascii_lower(answer.content_type).find("html") == std::string::npos) continue;
    // After a redirect, relative links belong to the address that finally answered.
    const auto page = Url::parse(answer.final_url.empty() ? address : answer.final_url);
    if (!page) continue;
    const std::string page_text = page->href();
    // Whether this page came from the public web, by where it was fetched from and by its name.
    const bool page_is_public =
        rule == AddressRule::PublicOnly ||
        !(answer.private_start || is_private_host(page->hostname()) || is_local_name(page->hostname()));
    const std::string text = decode_page(answer.body, answer.content_type);

    for (const Url& link : collect_links(first_chars(text, limits.max_chars), *page)) {
      const std::string href = link.href();
      const std::string ext = url_extension(link.pathname());
      const bool known = category_of_extension(ext).has_value();
      // Without requested types, a file is a link of a known category that is not a page. With
      // types, only the listed ones count, and a listed "html" is then recorded and not followed.
      const bool is_file = !ext.empty() && (types.empty() ? known && !is_page_extension(ext) : wanted(ext));
      if (is_file) {
        // The first page that links to a file stays its foundOn.
        if (!found.insert(href).second) continue;
        GrabbedFile file;
        file.url = href;
        file.name = file_name_from_url(href).value_or("file");
        if (file.name.empty()) file.name = "file";
        file.ext = ext;
        file.category = category_of_extension(url_extension(file.name)).value_or(Category::Other);
        file.foundOn = page_text;
        outcome.files.push_back(std::move(file));
        continue;
      }
      // With max_depth 1 the start page, at depth 0, queues its links at depth 1, and those pages
      // queue nothing more; their files are still collected above.
      if (depth >= max_depth) continue;
      // A link without an extension may be a page and is followed.
      if (!ext.empty() && !is_page_extension(ext)) continue;
      // Host names are compared whole, so a subdomain counts as another site.
      if (request.sameSite && link.hostname() != start_host) continue;
      // A page on the public web does not get to send the crawl into this machine or its network.
      if (page_is_public && (is_private_host(link.hostname()) || is_local_name(link.hostname()))) continue;
      queue.emplace_back(href, depth + 1);
    }
  }
  return outcome;
}

// Writes one object per file, in the order found; an empty list gives an empty array.
std::string serialize_grabbed_files(const std::vector<GrabbedFile>& files) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& f : files) {
    w.begin_object();
    w.key("url");
    w.string(f.url);
    w.key("name");
    w.string(f.name);
    w.key("ext");
    w.string(f.ext);
    w.key("category");
    w.string(to_text(f.category));
    w.key("foundOn");
    w.string(f.foundOn);
    w.end_object();
  }
  w.end_array();
  return out;
}

}  // namespace velloran
