#include "grabber/page_fetcher.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>

#include "grabber/private_host.h"

namespace velloran {
namespace {

struct Exchange {
  std::uint64_t max_body = 0;
  std::optional<std::string> content_type;  // of the answer being received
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

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {  // a new answer (after a redirect): forget the last one's headers
    x.content_type.reset();
    return size * count;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  if (lower(line.substr(0, colon)) != "content-type" || x.content_type) return size * count;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t')) {
    value.remove_suffix(1);
  }
  x.content_type = usable_value(value) ? std::string(value) : std::string();
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  if (!x.checked) {
    x.checked = true;
    x.html = lower(x.content_type.value_or("")).find("html") != std::string::npos;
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
    Exchange x;
    x.max_body = options.max_body;
    const std::string ua = "User-Agent: " + options.user_agent;
    std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, ua.c_str()));
    CURL* h = e.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.max_redirects);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_time.count()));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_PROXY, options.proxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, options.no_proxy.c_str());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
    Gate gate;
    gate.rule = options.proxy.empty() ? rule : AddressRule::Any;
    gate.private_address = &options.private_address;
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &gate);
    const CURLcode rc = curl_easy_perform(h);
    answer.private_start = gate.private_start;
    if (gate.refused) return answer;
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
    if (x.html || (empty_body && lower(answer.content_type).find("html") != std::string::npos)) {
      answer.body = std::move(x.body);
    }
    return answer;
  };
}

}  // namespace velloran
