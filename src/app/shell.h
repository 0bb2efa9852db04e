// The desktop application around the download manager: setup, the window-event handler, the
// tray, second launches, the clipboard watcher and the launch links. Lives on the main thread;
// the pieces other threads call say so.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/shutdown.h"
#include "bridge/server.h"
#include "framework/application.h"
#include "framework/single_instance.h"
#include "framework/tray.h"
#include "manager/manager.h"

namespace velloran::app {

struct LaunchContext {
  std::filesystem::path dataDir;
  std::vector<std::string> args;  // the whole command line, program path first
  bool background = false;
};

// Where commands, handlers and the exit find the manager once setup has built it. Any thread.
class ManagerSlot {
 public:
  [[nodiscard]] std::shared_ptr<Manager> get() const {
    std::lock_guard lock(mutex);
    return manager;
  }
  void set(std::shared_ptr<Manager> m) {
    std::lock_guard lock(mutex);
    manager = std::move(m);
  }

 private:
  mutable std::mutex mutex;
  std::shared_ptr<Manager> manager;
};

struct ShellTimes {
  std::chrono::milliseconds launch_link_delay{1500};
  std::chrono::milliseconds clipboard_period{1200};
};

class Shell {
 public:
  Shell(framework::Application& app, Runtime& runtime, ManagerSlot& slot, LaunchContext context,
        std::function<void()> flush_log, ShellTimes times = {});

  // The configured main window, hidden until setup shows it.
  void create_main_window();
  // Everything that starts the program, once, on the main thread with the loop running. The
  // list is read on a thread of its own (a long one takes a few hundred milliseconds), so the
  // page loads meanwhile; the rest follows on the main thread once it is read.
  void setup();

  // Told on the main thread once the manager is in the slot (page calls can be answered), and
  // again when the start-up ends, whether it made a manager or not.
  std::function<void()> manager_ready;

  void on_window_event(const framework::WindowEvent& event);
  // A later launch's command line; main thread.
  void on_second_instance(const framework::LaunchRequest& request);
  // The loop is ending: the list is written once more.
  void on_exit();

  void quit();

  // The page hid a popup window (close_popup); any thread.
  void on_popup_hidden(const std::string& label);

 private:
  void finish_setup(std::shared_ptr<Store> store);
  void build_tray();
  void on_tray_menu(const std::string& item);
  void start_clipboard_watcher();
  void emit_launch_links();
  void start_browser_bridge();

  framework::Application& app;
  Runtime& runtime;
  ManagerSlot& slot;
  LaunchContext context;
  ShellTimes times;
  OrderlyShutdown shutdown;
  std::unique_ptr<framework::Tray> tray;
  bool tray_host_present = false;
  std::shared_ptr<CancelSignal> stop_tick = std::make_shared<CancelSignal>();
  EventSink bridge_sink;
  mutable std::mutex bridge_mutex;
  std::shared_ptr<bridge::BridgeServer> bridge_server;  // under bridge_mutex
};

}  // namespace velloran::app
