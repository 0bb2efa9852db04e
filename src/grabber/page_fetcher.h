// The grabber's own page client: one blocking GET at a time over libcurl, with a total time
// limit, a redirect limit, http(s) only, and a cap on the body it keeps.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <sys/socket.h>

namespace velloran {

// Which addresses a request may connect to, checked for every connection it makes (each hop of
// a redirect included) against the address actually connected to, not the name in the link.
enum class AddressRule {
  Any,
  // Only public addresses: a crawl that started on the public web.
  PublicOnly,
  // The request's first connection decides: a private address allows the rest of this request
  // anything, a public one makes the rest PublicOnly. For the start page of a crawl whose
  // address names no local host.
  FirstDecides,
};

// One page as the crawl sees it.
struct PageAnswer {
  bool ok = false;           // false: the request failed, timed out, or the page was refused
  bool private_start = false;  // the request's first connection went to a private address
  std::string final_url;     // after redirects
  std::string content_type;  // the first Content-Type value, "" when absent or unusable
  std::string body;          // read only for HTML answers; at most the body cap
};

using PageFetcher = std::function<PageAnswer(const std::string& url, AddressRule rule)>;

struct PageClientOptions {
  std::string user_agent;
  std::string proxy;     // curl's proxy text; "" for none
  std::string no_proxy;  // curl's bypass list
  std::chrono::milliseconds total_time{20'000};
  long max_redirects = 10;
  std::uint64_t max_body = 20ULL * 1024 * 1024;
  // Whether an address counts as private; is_private_address when empty (tests set their own,
  // since every test server is on loopback).
  std::function<bool(const sockaddr*)> private_address;
};

// A fetcher that reads a body only when the Content-Type mentions "html". Through a proxy the
// connection goes to the proxy, whose address says nothing of the page's: the fetcher then follows
// redirects itself and applies the address rule to each hop's host name and to the addresses it
// resolves to here (a name that does not resolve here is left to the proxy).
[[nodiscard]] PageFetcher curl_page_fetcher(PageClientOptions options);

}  // namespace velloran
