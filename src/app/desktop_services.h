// The seams between the program's core and the desktop framework: the command surface's view of
// the desktop, the page's command calls handed to the dispatcher, and the main-thread poster the
// download manager uses.
#pragma once

#include <utility>
#include <vector>

#include "commands/desktop.h"
#include "commands/dispatcher.h"
#include "framework/dispatcher.h"
#include "runtime/main_thread.h"

namespace velloran::app {

// Every window operation is posted to the main thread and not awaited; the clipboard read waits
// (briefly) for the main thread, which is safe because commands never run on it.
class FrameworkDesktop final : public commands::Desktop {
 public:
  std::optional<std::string> open_path(const std::string& path) override;
  std::optional<std::string> reveal_in_folder(const std::string& path) override;
  std::optional<std::string> open_with_chooser(const std::string& path) override;
  std::optional<std::string> clipboard_text() override;
  std::optional<std::string> set_clipboard_text(const std::string& text) override;
  void show_main_window() override;
  void minimize_popup_window(const std::string& label) override;
  void close_popup_window(const std::string& label) override;
  void confirm_follows(const std::string& id) override;
  void fit_popup_window(const std::string& label, double height) override;
  void place_widget_window(double height) override;
  void toggle_widget_window() override;
  void show_widget_flyout() override;
  void pick_folder(std::optional<std::string> start, std::function<void(std::optional<std::string>)> done) override;
  void set_start_on_login(bool enabled) override;
  bool has_package_installer(const std::string& content_type) override;
  std::optional<std::string> open_with_package_installer(const std::string& content_type,
                                                         const std::string& path) override;
  void exit_program(int code) override;

  // Told after the page hid a popup (the shell shows the next waiting confirmation); set once
  // before the first command runs.
  std::function<void(const std::string& label)> popup_hidden;
};

// Hands each page call to the command dispatcher and its outcome back to the page. Calls that
// come before `open` (the page starts while the list is still being read) wait, in their order.
// Main thread only.
class PageCommands final : public framework::CommandDispatcher {
 public:
  explicit PageCommands(commands::Dispatcher& dispatcher) : dispatcher(dispatcher) {}
  void dispatch(framework::Invocation invocation, framework::Responder responder) override;
  // The waiting calls go first; later ones go straight through.
  void open();

 private:
  void forward(framework::Invocation invocation, framework::Responder responder);

  commands::Dispatcher& dispatcher;
  bool opened = false;
  std::vector<std::pair<framework::Invocation, framework::Responder>> waiting;
};

class FrameworkMainThread final : public MainThread {
 public:
  bool post(Closure closure) override;
};

// The running program file, for the start-on-login entry.
[[nodiscard]] std::string own_program_path();

}  // namespace velloran::app
