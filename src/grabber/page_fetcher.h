// The grabber's own page client: one blocking GET at a time over libcurl, with a total time
// limit, a redirect limit, http(s) only, and a cap on the body it keeps.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace velloran {

// One page as the crawl sees it.
struct PageAnswer {
  bool ok = false;           // false: the request failed, timed out, or the page was refused
  std::string final_url;     // after redirects
  std::string content_type;  // the first Content-Type value, "" when absent or unusable
  std::string body;          // read only for HTML answers; at most the body cap
};

using PageFetcher = std::function<PageAnswer(const std::string& url)>;

struct PageClientOptions {
  std::string user_agent;
  std::string proxy;     // curl's proxy text; "" for none
  std::string no_proxy;  // curl's bypass list
  std::chrono::milliseconds total_time{20'000};
  long max_redirects = 10;
  std::uint64_t max_body = 20ULL * 1024 * 1024;
};

// A fetcher that reads a body only when the Content-Type mentions "html".
[[nodiscard]] PageFetcher curl_page_fetcher(PageClientOptions options);

}  // namespace velloran
