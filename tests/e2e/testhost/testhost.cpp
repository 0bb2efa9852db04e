// velloran-testhost: the real Manager and command dispatcher served over loopback HTTP, for
// end-to-end tests and the page's browser suite. Test-only; never installed.
//
//   velloran-testhost --token T [--port N] [--page DIR] [--bridge] [--no-package-handler]
//                     [--hand-over-log FILE]
//
// With --bridge the browser bridge runs too (bridge.json in the data folder), so the program
// file in host mode, or a test acting as it, can stage adds for the confirm popup; its events
// ("confirm:add", "app:focus") go to the event stream like every other; its "probe" runs the video
// engine as the application's does.
// Binds 127.0.0.1 only and prints "listening on http://127.0.0.1:PORT" as its first line.
// GET / and the files next to it come from the built page (DIR, by default the source tree's
// ui/dist), so a browser can load the page from the host; the page is public, so these need no
// token, but the Host check holds for them too. The page never gets the token from the host:
// the test hands it over before the page loads. The window label of a call is the `window`
// query parameter (default "main").
// POST /invoke/<command> (JSON arguments as the body) answers 200 with the result or 422 with
// the error sentence as a JSON string; GET /events is a server-sent-event stream of every event
// the windows would receive. Every request needs the header X-Velloran-Token with the exact
// token (else 401), the Host 127.0.0.1:PORT (else 421) and no Origin but its own (else 403).
// The desktop's package installer is a stand-in that reports what it was handed; with
// --no-package-handler the desktop has none; --hand-over-log names a file where it notes each
// package it was handed. A program exit asked for by a command (an update's
// hand-over) ends the host with that code after its orderly stop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <iostream>
#include <list>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>
#include <openssl/crypto.h>

#include "bridge/server.h"
#include "commands/extension_probe.h"
#include "commands/dispatcher.h"
#include "event_hub.h"
#include "http/client.h"
#include "http/proxy.h"
#include "http/transfer_engine.h"
#include "log/log.h"
#include "manager/operations.h"
#include "nm_register/nm_register.h"
#include "platform/data_dir.h"
#include "runtime/main_thread.h"
#include "runtime/runtime.h"
#include "settings/settings_store.h"
#include "store/store.h"
#include "test_desktop.h"

namespace velloran::testhost {
namespace {

constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;

// Main-thread closures of the manager (tray tooltip and the like) run on a thread of their own.
class ThreadMainThread final : public MainThread {
 public:
  ThreadMainThread() : worker([this] { loop(); }) {}
  ~ThreadMainThread() override {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    worker.join();
  }
  bool post(Closure closure) override {
    std::lock_guard lock(mutex);
    if (stopping) return false;
    queue.push_back(std::move(closure));
    changed.notify_all();
    return true;
  }

 private:
  void loop() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return stopping || !queue.empty(); });
      if (queue.empty()) return;
      auto c = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      c();
      lock.lock();
    }
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Closure> queue;
  bool stopping = false;
  std::thread worker;
};

struct Request {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names; the first of repeated ones
  std::vector<std::string> duplicates;         // names that came more than once
  std::string body;
};

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    default: return "Error";
  }
}

void respond(int fd, int status, std::string_view content_type, std::string_view body) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason(status)) + "\r\n";
  head += "Content-Type: " + std::string(content_type) + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
  (void)send_all(fd, head);
  (void)send_all(fd, body);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Reads one request; false when the connection broke or the request is malformed.
bool read_request(int fd, Request& r) {
  std::string buffer;
  std::size_t end = std::string::npos;
  char chunk[8192];
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > kMaxHead) return false;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  std::string_view head(buffer.data(), end);
  const auto line_end = head.find("\r\n");
  const std::string_view first = head.substr(0, line_end);
  const auto sp1 = first.find(' ');
  const auto sp2 = first.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return false;
  r.method = std::string(first.substr(0, sp1));
  r.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  std::size_t at = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (at < head.size()) {
    auto next = head.find("\r\n", at);
    if (next == std::string_view::npos) next = head.size();
    const std::string_view line = head.substr(at, next - at);
    at = next + 2;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string name = lower(std::string(line.substr(0, colon)));
    if (r.headers.count(name)) r.duplicates.push_back(name);
    else r.headers[name] = trim(line.substr(colon + 1));
  }
  std::string body = buffer.substr(end + 4);
  std::size_t length = 0;
  if (auto it = r.headers.find("content-length"); it != r.headers.end()) {
    if (it->second.empty() || it->second.find_first_not_of("0123456789") != std::string::npos || it->second.size() > 9) {
      return false;
    }
    length = std::stoul(it->second);
  }
  if (r.headers.count("transfer-encoding") || length > kMaxBody) return false;
  while (body.size() < length) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    body.append(chunk, static_cast<std::size_t>(n));
  }
  body.resize(length);
  r.body = std::move(body);
  return true;
}

bool same_token(const std::string& given, const std::string& token) {
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

std::string query_value(const std::string& target, const std::string& key) {
  const auto q = target.find('?');
  if (q == std::string::npos) return {};
  std::string_view rest(target);
  rest.remove_prefix(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (pair.substr(0, key.size() + 1) == key + "=") return std::string(pair.substr(key.size() + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return {};
}

std::string_view content_type(const std::filesystem::path& file) {
  static const std::map<std::string, std::string_view> types = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".png", "image/png"}, {".svg", "image/svg+xml"}, {".json", "application/json"},
      {".woff2", "font/woff2"}, {".ico", "image/x-icon"}, {".map", "application/json"},
  };
  const auto it = types.find(file.extension().string());
  return it == types.end() ? std::string_view("application/octet-stream") : it->second;
}

// The file of the built page a GET asks for, or nothing when it names none (or climbs out).
std::optional<std::filesystem::path> page_file(const std::filesystem::path& root, const std::string& path) {
  if (root.empty() || path.empty() || path.front() != '/') return std::nullopt;
  const std::string relative = path == "/" ? "index.html" : path.substr(1);
  if (relative.find('%') != std::string::npos || relative.find('\\') != std::string::npos) return std::nullopt;
  const std::filesystem::path p(relative);
  for (const auto& part : p) {
    if (part == ".." || part == ".") return std::nullopt;
  }
  if (p.is_absolute()) return std::nullopt;
  std::error_code ec;
  const auto file = root / p;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

class Host {
 public:
  Host(std::string token, commands::Dispatcher& dispatcher, EventHub& hub, std::uint16_t port, std::filesystem::path page)
      : token(std::move(token)), dispatcher(dispatcher), hub(hub), port(port), page(std::move(page)) {}

  void serve(int fd) {
    Request r;
    if (!read_request(fd, r)) {
      respond(fd, 400, "text/plain", "Bad request");
      return;
    }
    const std::string own = "127.0.0.1:" + std::to_string(port);
    const auto host = r.headers.find("host");
    if (host == r.headers.end() || host->second != own || contains(r.duplicates, "host")) {
      respond(fd, 421, "text/plain", "Misdirected request");
      return;
    }
    if (auto origin = r.headers.find("origin"); origin != r.headers.end() || contains(r.duplicates, "origin")) {
      if (origin == r.headers.end() || origin->second != "http://" + own || contains(r.duplicates, "origin")) {
        respond(fd, 403, "text/plain", "Forbidden origin");
        return;
      }
    }
    const std::string path = r.target.substr(0, r.target.find('?'));
    if (r.method == "GET" && path != "/events") {
      if (const auto file = page_file(page, path)) {
        std::ifstream in(*file, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return respond(fd, 200, content_type(*file), bytes.str());
      }
    }
    const auto given = r.headers.find("x-velloran-token");
    if (given == r.headers.end() || !same_token(given->second, token) || contains(r.duplicates, "x-velloran-token")) {
      respond(fd, 401, "text/plain", "Unauthorized");
      return;
    }
    if (path == "/events") {
      if (r.method != "GET") return respond(fd, 405, "text/plain", "Method not allowed");
      return stream_events(fd);
    }
    if (path.rfind("/invoke/", 0) == 0) {
      if (r.method != "POST") return respond(fd, 405, "text/plain", "Method not allowed");
      return invoke(fd, path.substr(8), r);
    }
    // No file dialog can be shown here: every dialog answers as cancelled.
    if (path == "/dialog/open" || path == "/dialog/save") {
      if (r.method != "POST") return respond(fd, 405, "text/plain", "Method not allowed");
      return respond(fd, 200, "application/json", "null");
    }
    respond(fd, 404, "text/plain", "Not found");
  }

 private:
  static bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  }

  void invoke(int fd, const std::string& name, const Request& r) {
    commands::Call call;
    call.name = name;
    call.window = query_value(r.target, "window");
    if (call.window.empty()) call.window = "main";
    if (r.body.empty()) {
      call.payload = nlohmann::json::object();
    } else {
      auto parsed = nlohmann::json::parse(r.body, nullptr, false);
      if (parsed.is_discarded()) call.payload = std::vector<std::uint8_t>(r.body.begin(), r.body.end());
      else call.payload = std::move(parsed);
    }
    std::promise<commands::Outcome> answered;
    auto future = answered.get_future();
    const bool known = commands::Dispatcher::is_command(name);
    dispatcher.dispatch(std::move(call), commands::Responder([&answered](commands::Outcome o) {
                          answered.set_value(std::move(o));
                        }));
    const commands::Outcome outcome = future.get();
    if (outcome.ok) return respond(fd, 200, "application/json", outcome.json);
    respond(fd, known ? 422 : 404, "application/json", nlohmann::json(outcome.error).dump());
  }

  void stream_events(int fd) {
    auto stream = hub.subscribe();
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n: connected\n\n";
    bool open = send_all(fd, head);
    while (open) {
      std::unique_lock lock(stream->mutex);
      stream->changed.wait_for(lock, std::chrono::seconds(15), [&] { return stream->closed || !stream->frames.empty(); });
      if (stream->closed) break;
      std::deque<std::string> frames;
      frames.swap(stream->frames);
      lock.unlock();
      if (frames.empty()) frames.push_back(": keep-alive\n\n");
      for (const auto& f : frames) open = open && send_all(fd, f);
    }
    hub.unsubscribe(stream);
  }

  std::string token;
  commands::Dispatcher& dispatcher;
  EventHub& hub;
  std::uint16_t port;
  std::filesystem::path page;
};

std::atomic<bool> g_stop{false};
int g_listener = -1;

void on_signal(int) {
  g_stop = true;
  if (g_listener >= 0) ::shutdown(g_listener, SHUT_RDWR);
}

// One thread per connection (an event stream stays open for as long as its reader). A thread's
// stack stays mapped until it is joined, so each new connection first joins those that have
// ended: a long run holds only the live connections' threads, not one per request it answered.
class Connections {
 public:
  void start(std::function<void()> serve) {
    reap();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    running_.push_back({std::thread([serve = std::move(serve), ended] {
                          serve();
                          ended->store(true);
                        }),
                        ended});
  }
  void join_all() {
    for (auto& c : running_) c.thread.join();
    running_.clear();
  }

 private:
  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  void reap() {
    for (auto it = running_.begin(); it != running_.end();) {
      if (!it->ended->load()) {
        ++it;
        continue;
      }
      it->thread.join();
      it = running_.erase(it);
    }
  }
  std::list<Connection> running_;
};

int usage() {
  std::cerr << "usage: velloran-testhost --token T [--port N] [--page DIR] [--bridge] [--no-package-handler] [--hand-over-log FILE]\n";
  return 2;
}

}  // namespace

int run(int argc, char** argv) {
  std::string token;
  long port_arg = 0;
  std::filesystem::path page = VELLORAN_PAGE_DIR;
  bool package_handler = true;
  std::string hand_over_log;
  bool with_bridge = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--bridge") with_bridge = true;
    else if (a == "--token" && i + 1 < argc) token = argv[++i];
    else if (a == "--port" && i + 1 < argc) port_arg = std::strtol(argv[++i], nullptr, 10);
    else if (a == "--page" && i + 1 < argc) page = argv[++i];
    else if (a == "--no-package-handler") package_handler = false;
    else if (a == "--hand-over-log" && i + 1 < argc) hand_over_log = argv[++i];
    else return usage();
  }
  if (token.empty() || port_arg < 0 || port_arg > 65535) return usage();

  set_host_program(VELLORAN_PROGRAM);
  std::string error;
  const auto data_dir = platform::ensure_data_dir(error);
  if (!data_dir) {
    std::cerr << "no data folder: " << error << "\n";
    return 1;
  }
  // As the program does at every start: a browser started after us finds the real program as
  // its host.
  for (const auto& failed : register_native_host().failed)
    std::cerr << "native host registration failed: " << failed << "\n";

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port_arg));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0) {
    std::cerr << "cannot listen on 127.0.0.1:" << port_arg << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t port = ntohs(addr.sin_port);

  EventHub hub;
  const auto publish = [&hub](std::string_view name, const nlohmann::json& payload) {
    hub.publish(std::string(name), payload.dump());
  };
  Runtime runtime{3, 2};
  ThreadMainThread main_thread;
  auto store = load_store(*data_dir);
  ManagerConfig config;
  config.dataDir = *data_dir;
  config.store = store;
  {
    const Settings s = *store->settings.read();
    std::string no_proxy;
    for (const auto& h : split_bypass_list(s.proxyBypass)) no_proxy += (no_proxy.empty() ? "" : ",") + h;
    config.client = build_http_client(shared_transfer_engine(),
                                      system_proxy(ProxySettings{s.proxyMode, s.proxy, s.proxyUser, s.proxyPass}),
                                      no_proxy);
  }
  config.events = publish;
  config.hooks.emit_all = publish;
  config.hooks.set_tray_tooltip = [](const std::string&) {};
  config.hooks.save_settings = [store] { save_settings(*store); };
  config.hooks.main_thread = &main_thread;
  config.hooks.bridge_events = publish;
  config.runtime = &runtime;
  // Nothing of the torrent session leaves 127.0.0.1 here.
  config.torrent_local_only = true;
  config.torrent_times.peer_reconnect = std::chrono::seconds(1);
  auto manager = Manager::create(std::move(config));
  std::shared_ptr<bridge::BridgeServer> bridge_server;
  if (with_bridge) {
    bridge::BridgeOptions options;
    options.probe = commands::extension_probe();
    auto started = bridge::start_bridge(manager, publish, std::move(options));
    if (auto* error = std::get_if<std::string>(&started)) {
      std::cerr << "bridge failed to start: " << *error << "\n";
      return 1;
    }
    bridge_server = std::get<std::shared_ptr<bridge::BridgeServer>>(started);
  }

  std::atomic<int> exit_code{0};
  TestDesktop desktop([&hub](const std::string& name, const nlohmann::json& payload) { hub.publish(name, payload.dump()); },
                      [&exit_code](int code) {
                        exit_code = code;
                        on_signal(0);
                      },
                      package_handler, hand_over_log);
  commands::Dispatcher dispatcher([manager] { return manager; }, desktop, runtime);
  auto tick_stop = std::make_shared<CancelSignal>();
  asio::co_spawn(runtime.new_strand(), run_tick_loop(manager, tick_stop), asio::detached);
  start_queued(*manager);

  Host host(token, dispatcher, hub, port, page);
  g_listener = listener;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
  std::cout << "listening on http://127.0.0.1:" << port << std::endl;

  Connections connections;
  while (!g_stop) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      break;
    }
    connections.start([&host, fd] {
      host.serve(fd);
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    });
  }
  hub.close_all();
  connections.join_all();
  if (bridge_server) {
    bridge_server->stop();
    bridge_server->remove_bridge_file();
  }
  ::close(listener);
  tick_stop->cancel();
  auto done = asio::co_spawn(runtime.new_strand(), shutdown_manager(manager), asio::use_future);
  done.wait_for(std::chrono::seconds(10));
  dispatcher.drain();
  runtime.stop();
  return exit_code.load();
}

}  // namespace velloran::testhost

int main(int argc, char** argv) { return velloran::testhost::run(argc, argv); }
