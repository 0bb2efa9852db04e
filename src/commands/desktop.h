// What the commands need of the desktop: the opener, the clipboard, the windows and the folder
// picker, and the start-on-login entry. The shell implements it over the framework; tests use a
// fake that records the calls.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace velloran::commands {

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Opener. Each returns the error sentence, or nothing on success.
  virtual std::optional<std::string> open_path(const std::string& path) = 0;
  virtual std::optional<std::string> reveal_in_folder(const std::string& path) = 0;
  // The desktop's "open with" chooser for a file; it may still be open when this returns.
  virtual std::optional<std::string> open_with_chooser(const std::string& path) = 0;

  // Clipboard. Nothing when it holds no text or cannot be read.
  virtual std::optional<std::string> clipboard_text() = 0;
  // The clipboard service's error sentence, or nothing.
  virtual std::optional<std::string> set_clipboard_text(const std::string& text) = 0;

  // Window operations: each is posted to the main thread and not awaited.
  virtual void show_main_window() = 0;
  virtual void minimize_popup_window(const std::string& label) = 0;
  virtual void close_popup_window(const std::string& label) = 0;
  virtual void fit_popup_window(const std::string& label, double height) = 0;
  virtual void place_widget_window(double height) = 0;
  virtual void toggle_widget_window() = 0;
  virtual void show_widget_flyout() = 0;
  // The confirm popup now follows download `id` to its end (it shows "Done" itself): the done
  // popup does not come up beside it for the same download.
  virtual void confirm_follows(const std::string& id) { (void)id; }
  // Shows the folder picker (starting in `start` when given); `done` gets the chosen folder, or
  // nothing when the user cancelled.
  virtual void pick_folder(std::optional<std::string> start,
                           std::function<void(std::optional<std::string>)> done) = 0;

  // Switches the start-on-login entry; failures are the implementation's to log.
  virtual void set_start_on_login(bool enabled) = 0;

  // The desktop's program that installs packages of a content type (an update's package):
  // whether one is set up, and starting it with a file (the error sentence when it cannot). A
  // program that only opens the type does not count. A desktop without them has none.
  virtual bool has_package_installer(const std::string& content_type) {
    (void)content_type;
    return false;
  }
  virtual std::optional<std::string> open_with_package_installer(const std::string& content_type,
                                                                 const std::string& path) {
    (void)content_type;
    (void)path;
    return "No program to install the update is set up on this desktop";
  }
  // Asks the program to end with `code`; its exit handler still runs. Any thread, never waits.
  virtual void exit_program(int code) { (void)code; }
};

}  // namespace velloran::commands
