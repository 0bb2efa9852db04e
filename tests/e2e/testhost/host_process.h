// The test host seen from outside, for the black-box tests: starting it in a folder of its own,
// its requests, its event stream, and ending it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velloran::testing {

struct HostReply {
  int status = 0;  // 0 when nothing came back
  std::string body;
};

// A socket connected to 127.0.0.1:port, or -1.
int connect_loopback(std::uint16_t port);

// One request on its own connection; `head` holds the header lines, each ending in CR LF.
HostReply raw_request(std::uint16_t port, const std::string& method, const std::string& target,
                      const std::string& head, const std::string& body = "");

// A fresh folder for the hosts of one test, under the build tree: `prefix`, the test's name and
// the process id. It holds home/Downloads and the user-dirs config that names it the download
// folder; the hosts started in it keep their data in data/ and config/ beside.
std::filesystem::path fresh_host_root(const std::string& prefix);

// One running test host. Its HOME and XDG folders lie under `root` (home/, data/, config/), the
// caller's proxy variables are not passed on, and it listens on a free loopback port.
class HostProcess {
 public:
  HostProcess() = default;
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;
  ~HostProcess() { stop(); }

  // Starts the host; empty on success, else what went wrong. `env` adds NAME=value entries and
  // drops the caller's entries of the same names.
  std::string start(const std::filesystem::path& root, const std::string& token,
                    const std::vector<std::string>& args = {}, const std::vector<std::string>& env = {});
  // Sends `signal` and waits for the end: the exit code, or -1 when it did not end in time or
  // ended by a signal.
  int end_by(int signal, std::chrono::milliseconds limit);
  // Waits for an end the host chose itself (an update hand-over).
  int wait_exit(std::chrono::milliseconds limit);
  // SIGTERM, then SIGKILL after 10 s.
  void stop();

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  // The headers every accepted request carries: our Host and the token.
  std::string head() const;
  HostReply invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) const;
  // The result of a command that must succeed; a test failure (and null) otherwise.
  nlohmann::json ok(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) const;

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string token_;
};

// Reads the host's event stream on a thread of its own and keeps every event from the moment the
// constructor returns (it waits for the host to answer the stream's request).
class EventReader {
 public:
  explicit EventReader(const HostProcess& host);
  ~EventReader();
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  // Waits for an event named `name` whose payload satisfies `pred`.
  std::optional<nlohmann::json> wait(const std::string& name, const std::function<bool(const nlohmann::json&)>& pred,
                                     std::chrono::seconds limit = std::chrono::seconds(90));
  // Every event so far, in order.
  std::vector<std::pair<std::string, nlohmann::json>> all();
  // Every tick item of one download so far.
  std::vector<nlohmann::json> ticks_of(const std::string& id);

 private:
  void loop();
  int fd_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  bool connected_ = false;  // the host answered the request: it now keeps every event for us
  bool ended_ = false;      // the stream ended (or never opened)
  std::thread reader_;
};

}  // namespace velloran::testing
