// The page grabber: finds the files a web page links to, following its links to further pages
// breadth first up to three levels deep, for the user to pick from.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "grabber/page_fetcher.h"
#include "store/enums.h"

namespace velloran {

struct GrabbedFile {
  std::string url;
  std::string name;
  std::string ext;
  Category category = Category::Other;
  std::string foundOn;
};

// The crawl's bounds, in one place so that tests can shorten them.
struct GrabLimits {
  std::uint32_t max_depth = 3;
  std::size_t max_pages = 150;
  std::size_t max_files = 5000;
  std::size_t max_chars = 5'000'000;
};

struct GrabRequest {
  std::string url;
  std::uint32_t depth = 0;
  bool sameSite = false;
  std::string types;
};

struct GrabOutcome {
  bool ok = false;
  std::vector<GrabbedFile> files;  // when ok
  std::string error;               // when not
};

// Checks the start address, then crawls with `fetch`, one page at a time.
[[nodiscard]] GrabOutcome grab_site(const GrabRequest& request, const PageFetcher& fetch,
                                    const GrabLimits& limits = {});

// The lower-case extensions of a free-form types text ("ZIP, .pdf;mp4"); empty means all.
[[nodiscard]] std::vector<std::string> parse_grab_types(std::string_view types);

// The command's answer: a JSON array of {url, name, ext, category, foundOn} objects.
[[nodiscard]] std::string serialize_grabbed_files(const std::vector<GrabbedFile>& files);

}  // namespace velloran
