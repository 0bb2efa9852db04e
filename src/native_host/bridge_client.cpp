/*
 * Carries one browser message to the application over a loopback TCP connection and turns the
 * outcome into a JSON reply. forward_to_app drives the attempts, and each attempt is one
 * bridge_request, which reads bridge.json, checks the port's holder with listener_belongs_to,
 * connects, sends a line and reads a line back. The Exchange value it returns steers the loop: an
 * answer or a loss ends it, the other two outcomes allow another attempt. The holder must be
 * checked before the token is sent, so those steps cannot change places.
 */
#include "native_host/bridge_client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "json/utf8.h"
#include "native_host/program_file.h"
#include "native_host/socket_owner.h"
#include "native_host/strict_json.h"
#include "platform/spawn_setup.h"

extern char** environ;

namespace velloran::native_host {
namespace {

using Clock = std::chrono::steady_clock;
// Bounds the memory one reply can take. A reply that reaches this size without a newline is parsed
// as it stands, so one cut off in the middle ends as lost.
constexpr std::size_t kReadCap = 8'388'608;

// Owns one descriptor, so that every return of bridge_request closes the socket; -1 means there is
// none. Copying is deleted because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd(fd) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int fd;
};

// Accepts only integers from 0 to `max`: with a max of 65535, 65535 passes while 65536, -1 and
// 8080.0 give nothing. The signed branch serves integers that the JSON library holds as signed
// although they are not negative.
std::optional<std::uint64_t> whole_number(const nlohmann::json& v, std::uint64_t max) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= max) return n;
  } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    const auto n = static_cast<std::uint64_t>(v.get<std::int64_t>());
    if (n <= max) return n;
  }
  return std::nullopt;
}

// Clamped at both ends for poll: a negative timeout would make it wait for ever, and the upper
// bound of 1 << 30 ms (about 12 days) keeps the cast within int.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Connects to 127.0.0.1:port within `limit`; -1 when refused, failed or too slow, with `reset`
// set when a listener was there and reset the connection at once.
int connect_loopback(std::uint16_t port, std::chrono::milliseconds limit, bool& reset) {
  reset = false;
  // Non-blocking, so connect returns at once and poll can bound the wait. The socket stays that
  // way for the caller, which is why bridge_request has to handle EAGAIN.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(limit.count()));
    int err = 0;
    socklen_t len = sizeof err;
    // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded. On a
    // timeout r is 0, getsockopt is not called and err stays 0, so `reset` stays false.
    if (r <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      reset = err == ECONNRESET;
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

}  // namespace

std::optional<BridgeInfo> parse_bridge_info(std::string_view text) {
  const auto value = parse_strict_json(text);
  if (!value) return std::nullopt;
  const auto members = three_members(*value, {"port", "token", "pid"});
  if (!members) return std::nullopt;
  const auto [port, token, pid] = *members;
  if (!token->is_string()) return std::nullopt;
  // The limits here make the narrowing casts below lossless. Zero passes for both numbers; a pid
  // of 0 is turned down later by listener_belongs_to.
  const auto p = whole_number(*port, 65535);
  const auto id = whole_number(*pid, 0xFFFFFFFFu);
  if (!p || !id) return std::nullopt;
  return BridgeInfo{static_cast<std::uint16_t>(*p), token->get<std::string>(), static_cast<std::uint32_t>(*id)};
}

bool listener_belongs_to(std::uint16_t port, pid_t pid) {
  // A pid above 2147483647 in bridge.json turns negative when cast to pid_t and is refused here
  // too.
  if (pid <= 0) return false;
  const uid_t me = ::getuid();
  struct stat st {};
  const std::string proc = "/proc/" + std::to_string(pid);
  if (::stat(proc.c_str(), &st) != 0 || st.st_uid != me) return false;

  // The listener's owner and inode, as the kernel reports them.
  const auto listener = tcp_socket_owner({INADDR_LOOPBACK, port}, {0, 0});
  if (!listener || listener->uid != me) return false;
  const std::string inode = std::to_string(listener->inode);

  // The inode ties the two views together: the kernel reports the listener with, say, inode 48213,
  // and a process holding it has a link in /proc/<pid>/fd that reads "socket:[48213]".
  const std::string target = "socket:[" + inode + "]";
  const std::string fd_dir = proc + "/fd";
  DIR* dir = ::opendir(fd_dir.c_str());
  if (!dir) return false;
  bool found = false;
  char link[64];
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = fd_dir + "/" + e->d_name;
    // readlink adds no terminator, so the comparison uses n. A longer link is cut at 63 bytes,
    // which cannot cause a false match because the target is at most 29 characters long.
    const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    // A descriptor can be closed between readdir and readlink; the scan goes on with the next one.
    if (n <= 0) continue;
    if (std::string_view(link, static_cast<std::size_t>(n)) == target) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

std::optional<std::filesystem::path> host_data_dir() {
  // Only absolute paths count. A relative XDG_DATA_HOME such as "data" is passed over and HOME is
  // tried next.
  const auto usable = [](const char* v) { return v != nullptr && v[0] == '/'; };
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); usable(xdg)) return std::filesystem::path(xdg) / "Velloran";
  if (const char* home = std::getenv("HOME"); usable(home))
    return std::filesystem::path(home) / ".local" / "share" / "Velloran";
  // The password database, as the application falls back on it.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit, hence the fixed size.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, with `found` left null. pw_dir points
  // into `buffer`, so the path is built while that is still alive.
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && usable(found->pw_dir))
    return std::filesystem::path(found->pw_dir) / ".local" / "share" / "Velloran";
  return std::nullopt;
}

ExchangeResult bridge_request(const std::filesystem::path& data_dir, std::string_view origin,
                              const nlohmann::json& message, std::chrono::milliseconds limit, const ClientTimes& times) {
  std::string file;
  {
    std::ifstream in(data_dir / "bridge.json", std::ios::binary);
    // An empty result means unreachable, so a missing file, a bad one or a foreign listener lets
    // forward_to_app start the application and try again.
    if (!in) return {};
    std::ostringstream bytes;
    bytes << in.rdbuf();
    file = bytes.str();
  }
  const auto info = parse_bridge_info(file);
  if (!info) return {};
  // The token goes only to the process that wrote it: a port freed by the application and taken
  // by someone else (or another user's listener) never sees it.
  if (!listener_belongs_to(info->port, static_cast<pid_t>(info->pid))) return {};
  bool reset = false;
  Fd sock(connect_loopback(info->port, times.connect, reset));
  if (sock.fd < 0) return {reset ? Exchange::turned_away : Exchange::unreachable, {}};

  nlohmann::json envelope = nlohmann::json::object();
  envelope["msg"] = message;
  envelope["origin"] = std::string(origin);
  envelope["token"] = info->token;
  // dump escapes line breaks inside strings, so the newline added here is the only one and marks
  // the end of the request. Invalid UTF-8 becomes U+FFFD instead of throwing.
  const std::string line = envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";

  std::size_t sent = 0;
  while (sent < line.size()) {
    const ssize_t n = ::send(sock.fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{sock.fd, POLLOUT, 0};
      (void)::poll(&p, 1, -1);
      continue;
    }
    if (n < 0 && (errno == ECONNRESET || errno == EPIPE)) return {Exchange::turned_away, {}};
    return {sent == 0 ? Exchange::unreachable : Exchange::lost, {}};
  }

  // The limit covers the wait for the reply only: the clock starts once the whole line has been
  // handed to the socket.
  const auto deadline = Clock::now() + limit;
  std::string reply;
  char buffer[8192];
  for (;;) {
    if (reply.find('\n') != std::string::npos || reply.size() >= kReadCap) break;
    pollfd p{sock.fd, POLLIN, 0};
    const int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return {Exchange::lost, {}};
    // The size shrinks near the cap so that the reply never exceeds kReadCap. It cannot be 0,
    // which would look like a closed connection, because the loop stops at the cap first.
    const ssize_t n = ::recv(sock.fd, buffer, std::min(sizeof buffer, kReadCap - reply.size()), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0 && errno == ECONNRESET && reply.empty()) return {Exchange::turned_away, {}};
    if (n < 0) return {Exchange::lost, {}};
    // A server that closes without a final newline is accepted; what has arrived is parsed below.
    if (n == 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  // Anything after the first newline is dropped, since one exchange has one reply line.
  if (const auto nl = reply.find('\n'); nl != std::string::npos) reply.resize(nl + 1);
  if (!json::is_valid_utf8(reply)) return {Exchange::lost, {}};
  auto value = parse_strict_json(reply);
  if (!value) return {Exchange::lost, {}};
  return {Exchange::answered, std::move(*value)};
}

nlohmann::json forward_to_app(const std::filesystem::path& data_dir, std::string_view origin,
                              const nlohmann::json& message, std::chrono::milliseconds limit,
                              const StartApplication& start, const ClientTimes& times) {
  bool started = false;
  Exchange last = Exchange::unreachable;
  // The default times give up to 41 attempts with 40 pauses of 250 ms, so about 10 seconds of
  // pauses in all. That is the time a newly started application has to write bridge.json and
  // listen.
  for (int attempt = 0; attempt <= times.retries; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(times.retry_pause);
    auto result = bridge_request(data_dir, origin, message, limit, times);
    last = result.outcome;
    switch (result.outcome) {
      case Exchange::answered:
        return std::move(result.reply);
      case Exchange::lost:
        return nlohmann::json::parse(kStoppedAnsweringReply);
      case Exchange::unreachable:
        if (!started && start) {
          // Set before the call and whatever it returns, so a failed start is not repeated; the
          // remaining attempts still run. An empty `start` means retrying only.
          started = true;
          (void)start();
        }
        break;
      case Exchange::turned_away:
        break;  // the application is there but busy: try again shortly
    }
  }
  return nlohmann::json::parse(last == Exchange::turned_away ? kBusyReply : kNotRunningReply);
}

bool start_application_detached() {
  // After an upgrade replaced the program file, the new one is started.
  const auto program = program_file();
  if (!program) return false;
  std::string self = program->string();

  platform::SpawnSetup setup;
  // The host's standard streams can be the browser's pipes. A child that kept them could write
  // into the framed replies or hold the pipe open after the host has ended.
  for (int fd = 0; fd <= 2; ++fd) setup.null_at(fd);
  // A session of its own: closing the browser (and its process group) leaves the application.
  setup.own_session();

  // Not waited for: the child is reaped by the system.
  struct sigaction ignore {};
  // With SIGCHLD ignored the kernel discards the child's exit status and leaves no zombie. The
  // setting covers the whole process and stays after the return, so later code here cannot wait
  // for a child's status.
  ignore.sa_handler = SIG_IGN;
  (void)::sigaction(SIGCHLD, &ignore, nullptr);

  char background[] = "--background";
  char* argv[] = {self.data(), background, nullptr};
  pid_t pid = 0;
  // True means only that the process was spawned; whether it listens yet shows in the next
  // bridge_request.
  return setup.spawn(pid, self.c_str(), argv, environ) == 0;
}

}  // namespace velloran::native_host
