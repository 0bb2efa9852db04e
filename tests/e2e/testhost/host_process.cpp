/*
 * Spawns the host as a child process with a rebuilt environment, learns its port from the first
 * line it prints, and then talks to it over plain loopback sockets. start() must succeed before
 * requests or an EventReader make sense, since both take the port and token it stored. Commands
 * use one short connection each, while an EventReader holds one open and parses it on its own
 * thread, sharing its event list and flags with waiting callers under one mutex and condition
 * variable.
 */
#include "host_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "../../test_paths.h"

extern char** environ;

namespace velloran::testing {

using nlohmann::json;

std::filesystem::path fresh_host_root(const std::string& prefix) {
  const auto root = std::filesystem::path(VELLORAN_BINARY_DIR) / "test-tmp" /
                    (prefix + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                     std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "home" / "Downloads");
  std::filesystem::create_directories(root / "config");
  // The temporary stream is closed at the end of the statement, so the config is on disk before a
  // host starts.
  std::ofstream(root / "config" / "user-dirs.dirs")
      << "XDG_DOWNLOAD_DIR=\"" << (root / "home" / "Downloads").string() << "\"\n";
  return root;
}

int connect_loopback(std::uint16_t port) {
  // Close-on-exec keeps a host spawned later from inheriting the socket and holding the connection
  // open.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

HostReply raw_request(std::uint16_t port, const std::string& method, const std::string& target,
                      const std::string& head, const std::string& body) {
  HostReply reply;
  const int fd = connect_loopback(port);
  if (fd < 0) return reply;
  std::string req = method + " " + target + " HTTP/1.1\r\n" + head;
  // A POST with an empty body still states its length, as "Content-Length: 0".
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string in;
  char buf[65536];
  // Reads until the peer closes or an error occurs, so a connection kept open would block here.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // In "HTTP/1.1 200 OK" the code starts at offset 9, giving 200; a shorter reply leaves the
  // status at 0.
  if (in.size() > 12) reply.status = std::stoi(in.substr(9, 3));
  const auto end = in.find("\r\n\r\n");
  if (end != std::string::npos) reply.body = in.substr(end + 4);
  return reply;
}

std::string HostProcess::start(const std::filesystem::path& root, const std::string& token,
                               const std::vector<std::string>& args, const std::vector<std::string>& env) {
  if (pid_ > 0) return "already running";
  token_ = token;
  std::vector<std::string> env_text;
  const auto overridden = [&](const std::string& entry) {
    // The '=' stays in the compared name, so an entry for "FOO=" does not drop "FOOBAR=".
    const auto name = entry.substr(0, entry.find('=') + 1);
    return std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(name, 0) == 0; });
  };
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    if (v.rfind("XDG_", 0) == 0 || v.rfind("HOME=", 0) == 0 || v.find("_proxy=") != std::string::npos ||
        v.find("_PROXY=") != std::string::npos || overridden(v)) {
      continue;
    }
    env_text.push_back(v);
  }
  env_text.push_back("HOME=" + (root / "home").string());
  env_text.push_back("XDG_DATA_HOME=" + (root / "data").string());
  env_text.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
  env_text.insert(env_text.end(), env.begin(), env.end());
  std::vector<char*> envp;
  // These pointers reach into the strings of env_text, so nothing may be added to it from here
  // until the spawn.
  for (auto& v : env_text) envp.push_back(v.data());
  envp.push_back(nullptr);

  std::vector<std::string> arg_text = {VELLORAN_TESTHOST, "--token", token};
  arg_text.insert(arg_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  // Both ends close on exec; the host keeps only the copy made as its standard output. The parent
  // closes its own write end too, or a host that died silently would never give end of file below.
  if (::pipe2(out, O_CLOEXEC) != 0) return "no pipe";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    // A failed spawn leaves the pid unspecified, and running() relies on a positive value meaning
    // a live child.
    pid_ = -1;
    return "could not start " + arg_text[0];
  }
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  const std::string prefix = "listening on http://127.0.0.1:";
  // A host that exits before printing gives an empty line and ends up here as well; stop() then
  // reaps it.
  if (line.rfind(prefix, 0) != 0) {
    stop();
    return "the host's first line: " + line;
  }
  port_ = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
  return {};
}

int HostProcess::wait_exit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  do {
    // WNOHANG returns 0 while the child runs. The check comes before the sleep, so even a zero
    // limit polls once.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < until);
  // Out of time: pid_ stays set, so running() tells this -1 from an end by signal and stop() can
  // still act.
  return -1;
}

int HostProcess::end_by(int signal, std::chrono::milliseconds limit) {
  // Without this guard, kill() with pid -1 would signal every process the user may signal.
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  return wait_exit(limit);
}

void HostProcess::stop() {
  if (pid_ <= 0) return;
  (void)end_by(SIGTERM, std::chrono::seconds(20));
  // Still positive only when the wait above ran out.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

std::string HostProcess::head() const {
  return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\nX-Velloran-Token: " + token_ + "\r\n";
}

HostReply HostProcess::invoke(const std::string& command, const json& args) const {
  return raw_request(port_, "POST", "/invoke/" + command, head() + "Content-Type: application/json\r\n", args.dump());
}

json HostProcess::ok(const std::string& command, const json& args) const {
  const auto r = invoke(command, args);
  // EXPECT does not end the test, so the caller goes on with a null value.
  EXPECT_EQ(r.status, 200) << command << ": " << r.body;
  return r.status == 200 ? json::parse(r.body) : json();
}

EventReader::EventReader(const HostProcess& host) {
  fd_ = connect_loopback(host.port());
  const std::string req = "GET /events HTTP/1.1\r\n" + host.head() + "\r\n";
  if (fd_ >= 0) (void)::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  reader_ = std::thread([this] { loop(); });
  // The host takes the stream's events from when it answers: an event of a command sent before
  // that would never reach this reader.
  std::unique_lock lock(mutex_);
  // ended_ is part of the condition so that a refused connection fails at once instead of after 30
  // s.
  changed_.wait_for(lock, std::chrono::seconds(30), [&] { return connected_ || ended_; });
  EXPECT_TRUE(connected_) << "the host's event stream did not open";
}

EventReader::~EventReader() {
  // Shutdown wakes the blocked recv so the thread can be joined; closing comes last, so the
  // descriptor number cannot be reused while the thread still reads it.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  reader_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::optional<json> EventReader::wait(const std::string& name, const std::function<bool(const json&)>& pred,
                                      std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  std::optional<json> found;
  // Each wake-up scans from the first event, so earlier events count and `pred` may see the same
  // one repeatedly. It runs with the mutex held and must not call back into this reader.
  changed_.wait_for(lock, limit, [&] {
    for (const auto& [n, p] : events_) {
      if (n == name && pred(p)) {
        found = p;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<std::pair<std::string, json>> EventReader::all() {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<json> EventReader::ticks_of(const std::string& id) {
  std::lock_guard lock(mutex_);
  std::vector<json> out;
  for (const auto& [n, p] : events_) {
    if (n != "downloads:tick") continue;
    for (const auto& item : p) {
      if (item["id"] == id) out.push_back(item);
    }
  }
  return out;
}

void EventReader::loop() {
  std::string buffer;
  char buf[8192];
  for (ssize_t n; fd_ >= 0 && (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) {
    buffer.append(buf, static_cast<std::size_t>(n));
    // One recv may bring several frames or part of one; an unfinished tail stays in the buffer for
    // the next read.
    for (std::size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
      const std::string frame = buffer.substr(0, end);
      buffer.erase(0, end + 2);
      // Header lines end in CR LF, which never forms "\n\n", so the response head is still in
      // front of the first frame and only its ending can be compared.
      if (!connected_ && frame.ends_with("\n: connected")) {
        std::lock_guard lock(mutex_);
        connected_ = true;
        changed_.notify_all();
        continue;
      }
      const auto ev = frame.find("event: ");
      const auto data = frame.find("\ndata: ");
      if (ev == std::string::npos || data == std::string::npos) continue;
      std::lock_guard lock(mutex_);
      // Both markers are 7 characters long. For "event: downloads:tick\ndata: []", ev is 0 and
      // data is 21, so the name is the 14 characters from 7 and the payload starts at 28.
      events_.emplace_back(frame.substr(ev + 7, data - ev - 7), json::parse(frame.substr(data + 7)));
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  // Reached also when the socket never opened, which releases the waiting constructor.
  ended_ = true;
  changed_.notify_all();
}

}  // namespace velloran::testing
