// The desktop application, loaded by the program file only in application mode: it fixes its
// data folder, starts the log, makes sure it is the only instance, and runs the desktop loop until
// the orderly shutdown ends it.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/desktop_services.h"
#include "app/mode.h"
#include "app/shell.h"
#include "commands/dispatcher.h"
#include "framework/app_identity.h"
#include "framework/application.h"
#include "framework/end_signals.h"
#include "framework/main_queue.h"
#include "framework/single_instance.h"
#include "framework/startup_message.h"
#include "log/file_logging.h"
#include "log/log.h"
#include "platform/data_dir.h"
#include "runtime/runtime.h"
#include "watchdog/crash_report.h"

namespace {

using namespace velloran;

std::vector<std::string> arguments(int argc, char** argv) { return {argv, argv + argc}; }

std::string working_folder() {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

int run_application(const std::vector<std::string>& args, bool background) {
  std::string error;
  // No fallback to a shared temporary folder: the list and the settings hold cookies and logins.
  const auto data_dir = platform::ensure_data_dir(error);
  if (!data_dir) {
    std::fprintf(stderr, "Velloran: %s\n", error.c_str());
    return 1;
  }
  const auto log_guard = log::init_logging(*data_dir, std::getenv("VL_LOG"));
  const auto logger = log::get("velloran_lib::app");
  logger->info("Velloran {} starting", framework::kVersion);
  // A crash leaves its line in the log and its report beside the hang reports.
  if (!watchdog::install_crash_handler(*data_dir / "logs", *data_dir / "dumps"))
    logger->warn("crash reports unavailable: the data folder's path is too long");
  auto flush_log = [guard = log_guard.get()] {
    if (guard) (void)guard->flush();
  };

  // A later launch hands its command line to the running instance and ends here, before it
  // needs a display.
  app::Shell* shell_ptr = nullptr;
  auto role = framework::SingleInstance::Role::failed;
  const auto instance = framework::SingleInstance::acquire(
      *data_dir, framework::kAppId, framework::LaunchRequest{args, working_folder()},
      [&shell_ptr](framework::LaunchRequest request) {
        (void)framework::post_to_main([&shell_ptr, request = std::move(request)] {
          if (shell_ptr) shell_ptr->on_second_instance(request);
        });
      },
      role, error);
  if (role == framework::SingleInstance::Role::secondary_forwarded) {
    logger->info("handed the launch to the running instance");
    flush_log();
    return 0;
  }
  if (role == framework::SingleInstance::Role::unreachable) {
    // Two instances on one data folder would overwrite each other's list.
    logger->error("another instance holds the data folder but did not take the launch: {}", error);
    flush_log();
    const std::string sentence = "Velloran is already running but does not answer: " + error;
    std::fprintf(stderr, "%s\n", sentence.c_str());
    // Started from a menu or a file manager, nobody reads stderr.
    (void)framework::show_startup_message("Velloran", sentence);
    return 1;
  }
  if (!error.empty()) logger->warn("single instance: {}", error);

  Runtime runtime;
  app::ManagerSlot slot;
  app::FrameworkDesktop desktop;
  commands::Dispatcher dispatcher([&slot] { return slot.get(); }, desktop, runtime);
  app::PageCommands page_commands(dispatcher);

  std::unique_ptr<framework::Application> application;
  try {
    application = std::make_unique<framework::Application>(page_commands);
  } catch (const std::exception& e) {
    logger->error("PANIC: failed to build app: {}", e.what());
    flush_log();
    std::fprintf(stderr, "Velloran: failed to build app: %s\n", e.what());
    return 1;
  }

  app::Shell shell(*application, runtime, slot, app::LaunchContext{*data_dir, args, background}, flush_log);
  shell_ptr = &shell;
  desktop.popup_hidden = [&shell](const std::string& label) { shell.on_popup_hidden(label); };
  shell.manager_ready = [&page_commands] { page_commands.open(); };
  application->set_window_event_handler([&shell](const framework::WindowEvent& e) { shell.on_window_event(e); });
  application->set_exit_handler([&shell] { shell.on_exit(); });
  shell.create_main_window();
  // A logout or a service manager ends the program with a signal: it runs the same orderly
  // shutdown as "Quit", bounded by the same deadlines.
  framework::handle_end_signals([&shell, logger](int signal) {
    logger->info("signal {} received", signal);
    shell.quit();
  });
  (void)framework::post_to_main([&shell] { shell.setup(); });

  const int code = application->run();
  logger->info("Velloran exiting with code {}", code);
  flush_log();
  // The list is on disk (the exit handler wrote it). Tasks that are still winding down would only
  // hold the exit up, so the process ends here.
  std::_Exit(code);
}

}  // namespace

// The one entry point of the library (looked up by name by the program file).
extern "C" __attribute__((visibility("default"))) int velloran_desktop_main(int argc, char** argv) {
  // The allocator keeps what a program frees for later. Two habits of it cost tens of megabytes
  // with ten thousand downloads: every thread that allocates gets an arena of its own, each
  // keeping what that thread's peaks freed; and once a large block (the list written for the page
  // or for the file, megabytes) has been freed, blocks of that size are no longer given their own
  // mapping but carved from the arenas, where they stay after use. Two arenas and a fixed limit
  // for own mappings keep the memory the list needs and hand back the rest; the threads here
  // allocate too little for the shared arenas to slow them.
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  const auto args = arguments(argc, argv);
  return run_application(args, choose_mode(args).background);
}
