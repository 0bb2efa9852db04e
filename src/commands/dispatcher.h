// The command dispatcher: matches a page's call to one of the 45 commands, reads its arguments
// with the exact error texts, runs the body (sync commands one at a time on the command
// executor, async ones as detached tasks) and answers the call exactly once. The waiting kinds
// of async command each have an executor of their own (window commands, site grabs, the rest),
// so that slow pages of a grab never hold up a window command.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <asio/thread_pool.hpp>

#include "commands/call.h"
#include "commands/desktop.h"
#include "grabber/grabber.h"

namespace velloran {
class Manager;
class Runtime;
}  // namespace velloran

namespace velloran::commands {

// Where the dispatcher finds the Manager; nullptr before it is registered.
using ManagerRegistry = std::function<std::shared_ptr<Manager>()>;

struct DispatcherOptions {
  GrabLimits grab;
  std::chrono::milliseconds grab_request_time{20'000};
  // Total time of each update request, body included: the check's and the installation's.
  std::chrono::milliseconds update_check_time{20'000};
  std::chrono::milliseconds update_install_time{600'000};
};

class Dispatcher {
 public:
  Dispatcher(ManagerRegistry registry, Desktop& desktop, Runtime& runtime, DispatcherOptions options = {});
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Never blocks: every call is answered later through `responder`, an unknown name with
  // "Command {name} not found".
  void dispatch(Call call, Responder responder);

  [[nodiscard]] static bool is_command(std::string_view name);

  // Waits until every queued sync command has run (tests, and the end of the program).
  void drain();

  struct Context;

 private:
  friend struct Context;
  ManagerRegistry registry;
  Desktop& desktop;
  Runtime& runtime;
  DispatcherOptions options;
  asio::thread_pool& executor_for(int mode);

  asio::thread_pool sync_executor{1};
  asio::thread_pool window_executor{1};
  asio::thread_pool crawl_executor{2};
  asio::thread_pool slow_executor{2};
};

}  // namespace velloran::commands
