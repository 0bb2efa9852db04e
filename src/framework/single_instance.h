// One running instance per user: the first launch holds a lock on the data folder and listens on
// a Unix socket keyed by the application identifier; a later launch hands it its arguments and
// working folder and ends.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velloran::framework {

struct LaunchRequest {
  std::vector<std::string> args;  // the full argument list, program path first
  std::string working_folder;
  bool operator==(const LaunchRequest&) const = default;
};

// Message on the socket: "VLN1", then little-endian 32-bit counts and lengths: the number of
// arguments, the working folder's length and bytes, each argument's length and bytes. The
// running instance answers one byte "K" once it has taken the request.
[[nodiscard]] std::string encode_launch(const LaunchRequest& request);

inline constexpr std::size_t kMaxLaunchMessage = 1 << 20;
inline constexpr std::size_t kMaxLaunchArgs = 4096;

enum class DecodeStatus { complete, need_more, invalid };
// Decodes a message from the start of `bytes`. On `complete`, `consumed` is its length.
[[nodiscard]] DecodeStatus decode_launch(std::string_view bytes, LaunchRequest& out, std::size_t& consumed);

// $XDG_RUNTIME_DIR/<app id>.sock; when there is no runtime folder, the data folder holds it.
[[nodiscard]] std::filesystem::path instance_socket_path(std::string_view app_id,
                                                         const std::filesystem::path& data_dir);

class SingleInstance {
 public:
  using Handler = std::function<void(LaunchRequest)>;

  enum class Role {
    primary,              // this process holds the data folder; `error` tells when it cannot listen
    secondary_forwarded,  // the running instance took the launch: exit with code 0
    unreachable,          // another process holds the data folder but did not take the launch
    failed,               // the lock file cannot be opened (for example a read-only data folder)
  };

  // Takes the lock and starts listening (primary), or forwards `request` to the running instance.
  // `handler` runs on the listener's own thread for each forwarded launch. Only `primary` returns
  // an object; with `unreachable` the caller must not run a second instance on the same data.
  static std::unique_ptr<SingleInstance> acquire(const std::filesystem::path& data_dir, std::string_view app_id,
                                                 const LaunchRequest& request, Handler handler, Role& role,
                                                 std::string& error);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  [[nodiscard]] const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  SingleInstance() = default;
  void serve();

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  Handler handler_;
  std::thread thread_;
};

// Sends `request` to the instance listening at `socket_path` and waits for its answer.
// The request is sent only when the socket's peer runs as `owner` (this user unless a test says
// otherwise): another user's socket at our path must not see our arguments or be taken for us.
bool forward_launch(const std::filesystem::path& socket_path, const LaunchRequest& request, std::string& error,
                    std::optional<uid_t> owner = std::nullopt);

}  // namespace velloran::framework
