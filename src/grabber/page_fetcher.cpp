#include "grabber/page_fetcher.h"

#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "grabber/private_host.h"
#include "strings/ascii_case.h"
#include "url/url.h"

namespace velloran {
namespace {

struct Exchange {
  std::uint64_t max_body = 0;
  long status = 0;                          // of the answer being received
  std::optional<std::string> content_type;  // of the answer being received
  std::optional<std::string> location;      // of the answer being received
  bool checked = false;
  bool html = false;
  std::string body;
};

bool usable_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b < 0x7F);
  });
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {  // a new answer (after a redirect): forget the last one's headers
    x.content_type.reset();
    x.location.reset();
    const auto blank = line.find(' ');
    x.status = blank == std::string_view::npos ? 0 : std::atol(std::string(line.substr(blank + 1, 3)).c_str());
    return size * count;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  const std::string name = ascii_lower(line.substr(0, colon));
  std::optional<std::string>* field = name == "content-type" ? &x.content_type : name == "location" ? &x.location : nullptr;
  if (!field || *field) return size * count;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t')) {
    value.remove_suffix(1);
  }
  *field = usable_value(value) ? std::string(value) : std::string();
  return size * count;
}

bool is_redirect(const Exchange& x) {
  const bool status = x.status == 301 || x.status == 302 || x.status == 303 || x.status == 307 || x.status == 308;
  return status && x.location && !x.location->empty();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  if (is_redirect(x)) return n;  // followed by the fetcher itself: the body says nothing
  if (!x.checked) {
    x.checked = true;
    x.html = ascii_lower(x.content_type.value_or("")).find("html") != std::string::npos;
  }
  if (!x.html) return 0;  // not a page: drop it unread
  const std::uint64_t room = x.max_body - std::min<std::uint64_t>(x.max_body, x.body.size());
  x.body.append(data, static_cast<std::size_t>(std::min<std::uint64_t>(room, n)));
  if (x.body.size() >= x.max_body) return 0;  // enough: the rest of the page is never held
  return n;
}

// The address rule of one request, applied to every socket curl opens for it.
struct Gate {
  AddressRule rule = AddressRule::Any;
  const std::function<bool(const sockaddr*)>* private_address = nullptr;
  bool first = true;
  bool private_start = false;
  bool refused = false;
};

curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& gate = *static_cast<Gate*>(user);
  const auto* target = reinterpret_cast<const sockaddr*>(&address->addr);
  const bool is_private = *gate.private_address ? (*gate.private_address)(target) : is_private_address(target);
  if (gate.first) {
    gate.first = false;
    gate.private_start = is_private;
    if (gate.rule == AddressRule::FirstDecides) gate.rule = is_private ? AddressRule::Any : AddressRule::PublicOnly;
  }
  if (gate.rule == AddressRule::PublicOnly && is_private) {
    gate.refused = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Whether a hop's host is this machine or a private network by its name, or resolves to a private
// address here. A name that does not resolve here is left to the proxy: behind one, the local
// resolver often knows no outside names at all.
bool host_is_private(const Url& address, const std::function<bool(const sockaddr*)>& private_address) {
  std::string host = address.hostname();
  if (host.empty() || host == "localhost" || (host.size() > 10 && host.ends_with(".localhost")) || is_local_name(host))
    return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string port = address.port();
  if (port.empty()) port = address.scheme() == "https" ? "443" : "80";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
  bool is_private = false;
  for (const addrinfo* a = found; a && !is_private; a = a->ai_next) {
    is_private = private_address ? private_address(a->ai_addr) : is_private_address(a->ai_addr);
  }
  ::freeaddrinfo(found);
  return is_private;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

PageFetcher curl_page_fetcher(PageClientOptions options) {
  return [options](const std::string& url, AddressRule rule) {
    PageAnswer answer;
    // A user agent that would break the header block makes every request fail.
    if (!usable_value(options.user_agent)) return answer;
    std::unique_ptr<CURL, EasyDeleter> e(curl_easy_init());
    if (!e) return answer;
    const std::string ua = "User-Agent: " + options.user_agent;
    std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, ua.c_str()));
    CURL* h = e.get();
    // Through a proxy, curl connects to the proxy, whose address says nothing of the page's: the
    // fetch then follows redirects itself and checks each hop's host by its name and what the
    // name resolves to here. Without one, curl follows them and each connection's address is
    // checked as it is made.
    const bool proxied = !options.proxy.empty();
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, proxied ? 0L : 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.max_redirects);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_PROXY, options.proxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, options.no_proxy.c_str());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    Gate gate;
    gate.rule = proxied ? AddressRule::Any : rule;
    gate.private_address = &options.private_address;
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &gate);

    const auto deadline = std::chrono::steady_clock::now() + options.total_time;
    auto address = Url::parse(url);
    if (!address) return answer;
    Exchange x;
    CURLcode rc = CURLE_OK;
    for (long hops = 0;; ++hops) {
      if (proxied && rule != AddressRule::Any) {
        const bool is_private = host_is_private(*address, options.private_address);
        if (hops == 0) {
          answer.private_start = is_private;
          if (rule == AddressRule::FirstDecides) rule = is_private ? AddressRule::Any : AddressRule::PublicOnly;
        }
        if (rule == AddressRule::PublicOnly && is_private) return answer;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return answer;
      x = Exchange{};
      x.max_body = options.max_body;
      const std::string href = address->href();
      curl_easy_setopt(h, CURLOPT_URL, href.c_str());
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
      curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
      rc = curl_easy_perform(h);
      if (hops == 0 && !proxied) answer.private_start = gate.private_start;
      if (gate.refused) return answer;
      if (!proxied || rc != CURLE_OK || !is_redirect(x)) break;
      if (hops == options.max_redirects) return answer;  // too many redirects
      auto next = Url::parse(*x.location, &*address);
      if (!next || (next->scheme() != "http" && next->scheme() != "https")) return answer;
      address = std::move(next);
    }
    const bool capped = x.html && x.body.size() >= x.max_body;
    const bool empty_body = rc == CURLE_OK && !x.checked;
    if (rc != CURLE_OK && !capped) {
      if (rc != CURLE_WRITE_ERROR) return answer;  // failed, timed out, too many redirects
      answer.ok = true;                            // refused as not HTML: no body
    } else {
      answer.ok = true;
    }
    char* final_url = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &final_url) == CURLE_OK && final_url) answer.final_url = final_url;
    answer.content_type = x.content_type.value_or("");
    if (x.html || (empty_body && ascii_lower(answer.content_type).find("html") != std::string::npos)) {
      answer.body = std::move(x.body);
    }
    return answer;
  };
}

}  // namespace velloran
