/*
 * Keeps one running instance per data folder and hands the arguments of later launches to it over
 * a Unix socket. A file lock, not the socket, decides who is the instance: acquire either takes it
 * and starts a thread that runs serve, or sends its encoded request with forward_launch and waits
 * for a one-byte answer. The handler runs on the serving thread. The destructor stops that thread
 * through a pipe before it closes the descriptors the thread uses.
 */
#include "framework/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace velloran::framework {
namespace {

constexpr std::string_view kMagic = "VLN1";

// Lowest byte first whatever the machine's own order: 258 is written as 02 01 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

bool get_u32(std::string_view bytes, std::size_t& at, std::uint32_t& v) {
  if (bytes.size() < at + 4) return false;
  v = 0;
  // Without the unsigned char step, a byte of 0x80 or more could be sign-extended and spoil the
  // higher bits.
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  at += 4;
  return true;
}

bool make_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const auto& s = path.native();
  // A path that does not fit together with its terminator is refused, since a cut one would name
  // another socket.
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer an error here; otherwise SIGPIPE would by default end the
    // process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string errno_text() { return std::strerror(errno); }

}  // namespace

// The count covers the arguments only, not the folder. Folder "/a" with the argument "x" takes 4 +
// 4 + (4 + 2) + (4 + 1) = 19 bytes.
std::string encode_launch(const LaunchRequest& request) {
  std::string out(kMagic);
  put_u32(out, static_cast<std::uint32_t>(request.args.size()));
  put_u32(out, static_cast<std::uint32_t>(request.working_folder.size()));
  out += request.working_folder;
  for (const auto& arg : request.args) {
    put_u32(out, static_cast<std::uint32_t>(arg.size()));
    out += arg;
  }
  return out;
}

DecodeStatus decode_launch(std::string_view bytes, LaunchRequest& out, std::size_t& consumed) {
  const auto prefix = bytes.substr(0, kMagic.size());
  // Compares only what has arrived: "VL" goes on to need_more, while "VX" is invalid at once.
  if (prefix != kMagic.substr(0, prefix.size())) return DecodeStatus::invalid;
  if (bytes.size() < kMagic.size()) return DecodeStatus::need_more;
  std::size_t at = kMagic.size();
  std::uint32_t count = 0, length = 0;
  if (!get_u32(bytes, at, count)) return DecodeStatus::need_more;
  if (count > kMaxLaunchArgs) return DecodeStatus::invalid;
  LaunchRequest request;
  // Runs count + 1 times, because the working folder comes before the arguments.
  for (std::uint32_t i = 0; i <= count; ++i) {
    if (!get_u32(bytes, at, length)) return DecodeStatus::need_more;
    // Tested before asking for more bytes, so an oversized length is refused and not waited for.
    // The limit covers the whole message, headers included.
    if (length > kMaxLaunchMessage || at + length > kMaxLaunchMessage) return DecodeStatus::invalid;
    if (bytes.size() < at + length) return DecodeStatus::need_more;
    std::string text(bytes.substr(at, length));
    at += length;
    if (i == 0) {
      request.working_folder = std::move(text);
    } else {
      request.args.push_back(std::move(text));
    }
  }
  out = std::move(request);
  consumed = at;
  return DecodeStatus::complete;
}

std::filesystem::path instance_socket_path(std::string_view app_id, const std::filesystem::path& data_dir) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path folder = runtime && runtime[0] == '/' ? std::filesystem::path(runtime) : data_dir;
  return folder / (std::string(app_id) + ".sock");
}

bool forward_launch(const std::filesystem::path& socket_path, const LaunchRequest& request, std::string& error,
                    std::optional<uid_t> owner) {
  sockaddr_un addr{};
  if (!make_address(socket_path, addr)) {
    error = "socket path too long";
    return false;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errno_text();
    return false;
  }
  bool ok = false;
  // The listener's user is checked before anything is written, so the arguments and folder do not
  // reach another user's process. Without an owner given, it must be our own user.
  ucred cred{};
  socklen_t cred_len = sizeof cred;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error = errno_text();
  } else if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) != 0) {
    error = "cannot tell who listens on the socket: " + errno_text();
  } else if (cred.uid != owner.value_or(::getuid())) {
    error = "the socket belongs to another user (uid " + std::to_string(cred.uid) + ")";
  } else if (!write_all(fd, encode_launch(request))) {
    error = errno_text();
  } else {
    pollfd p{fd, POLLIN, 0};
    char answer = 0;
    // 'K' says the request was decoded, not that the handler has finished. A peer that closes
    // without answering makes recv return 0, which counts as a failure.
    if (::poll(&p, 1, 5000) == 1 && ::recv(fd, &answer, 1, 0) == 1 && answer == 'K') {
      ok = true;
    } else {
      error = "the running instance did not answer";
    }
  }
  ::close(fd);
  return ok;
}

std::unique_ptr<SingleInstance> SingleInstance::acquire(const std::filesystem::path& data_dir, std::string_view app_id,
                                                        const LaunchRequest& request, Handler handler, Role& role,
                                                        std::string& error) {
  role = Role::failed;
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->socket_path_ = instance_socket_path(app_id, data_dir);
  self->handler_ = std::move(handler);

  const auto lock_path = data_dir / (std::string(app_id) + ".lock");
  // Closed on exec because a flock lives as long as any copy of its descriptor; a child program
  // that inherited it would keep the folder locked.
  self->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (self->lock_fd_ < 0) {
    error = "cannot open " + lock_path.string() + ": " + errno_text();
    return nullptr;
  }
  if (::flock(self->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    // Another instance holds the data folder. It may still be starting and not listen yet, so
    // try for a few seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (true) {
      if (forward_launch(self->socket_path_, request, error)) {
        role = Role::secondary_forwarded;
        return nullptr;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        role = Role::unreachable;
        return nullptr;
      }
      ::usleep(100'000);
    }
  }

  // From here on this process is the instance, whether or not later launches can reach it.
  role = Role::primary;
  sockaddr_un addr{};
  if (!make_address(self->socket_path_, addr)) {
    // The object is returned with error set: it still holds the lock, but no thread runs.
    error = "socket path too long: " + self->socket_path_.string();
    return self;
  }
  // We hold the lock, so a socket file left there belongs to an instance that is gone.
  ::unlink(self->socket_path_.c_str());
  self->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The mode is set before listen, as nobody can connect until then.
  if (self->listen_fd_ < 0 || ::bind(self->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(self->socket_path_.c_str(), 0600) != 0 || ::listen(self->listen_fd_, 8) != 0 ||
      ::pipe2(self->wake_pipe_, O_CLOEXEC) != 0) {
    error = "cannot listen on " + self->socket_path_.string() + ": " + errno_text();
    return self;
  }
  // Started last, since serve reads the descriptors without a lock. The raw pointer stays valid
  // because the destructor joins the thread.
  self->thread_ = std::thread([raw = self.get()] { raw->serve(); });
  return self;
}

void SingleInstance::serve() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accepting, so shutting down goes ahead of a waiting client.
    if (fds[1].revents) return;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Only this user may talk to us (the socket is 0600 too, but its folder may not be private).
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      ::close(client);
      continue;
    }
    std::string buffer;
    LaunchRequest request;
    std::size_t consumed = 0;
    auto status = DecodeStatus::need_more;
    // Clients are served one at a time, so a silent one may hold up the others only for about this
    // long.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (status == DecodeStatus::need_more && std::chrono::steady_clock::now() < deadline) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 1000) != 1) continue;
      char chunk[4096];
      const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      // Decodes the whole buffer again after each chunk, so a message may be split anywhere.
      status = decode_launch(buffer, request, consumed);
    }
    // The answer goes out before the handler runs, so a slow handler does not use up the sender's
    // five-second wait.
    if (status == DecodeStatus::complete) {
      (void)write_all(client, "K");
      if (handler_) handler_(std::move(request));
    }
    ::close(client);
  }
}

SingleInstance::~SingleInstance() {
  // False in a process that only forwarded its launch, which therefore leaves the running
  // instance's socket file alone.
  const bool listening = thread_.joinable();
  if (listening) {
    (void)!::write(wake_pipe_[1], "x", 1);
    // The thread must be gone before its descriptors are closed below; this also waits for a
    // handler still running.
    thread_.join();
    ::unlink(socket_path_.c_str());
  }
  for (int fd : {listen_fd_, wake_pipe_[0], wake_pipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  // Released after the socket file is removed; the other way round, a successor could take the
  // lock and bind, and then lose its new socket file.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace velloran::framework
