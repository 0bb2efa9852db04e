// The desktop application: the GTK main loop, windows found by label, each with a web view showing
// the packed page, the page bridge (commands in, events out), dialogs and message boxes.
// Everything here runs on the main thread, except the calls marked "any thread".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/dispatcher.h"
#include "framework/page_message.h"
#include "framework/window_attributes.h"

namespace velloran::framework {

// overlay_opened, overlay_closed: the page says a dialog or a menu of its own covers it, or no
// longer does. file_dialog_opened, file_dialog_closed: a file dialog of the window came up, or
// was answered.
enum class WindowEventKind {
  close_requested, focus_lost, focus_gained, overlay_opened, overlay_closed, file_dialog_opened, file_dialog_closed
};

struct WindowEvent {
  std::string label;
  WindowEventKind kind;
};

class Application {
 public:
  // Initialises GTK and the web views' page scheme. `dispatcher` must outlive the application.
  // Throws std::runtime_error when there is no display to open.
  explicit Application(CommandDispatcher& dispatcher);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The one application of the process, or nullptr.
  static Application* current();

  // Runs `op` on the main thread; any thread. False when the program is ending.
  static bool run_window_op(std::function<void(Application&)> op);

  // Delivers an event to one window, or to every window; any thread. Events posted by one thread
  // reach each page in the order posted; a page that is still loading gets them once it is loaded.
  static void emit_to(std::string label, std::string name, nlohmann::json payload);
  static void emit_all(std::string name, nlohmann::json payload);

  // Windows. A missing label makes every operation a no-op.
  bool create_window(const WindowAttributes& attributes);
  [[nodiscard]] bool has_window(const std::string& label) const;
  [[nodiscard]] std::vector<std::string> window_labels() const;
  void show(const std::string& label);
  void hide(const std::string& label);
  void focus(const std::string& label);
  void minimize(const std::string& label);
  void unminimize(const std::string& label);
  void toggle_maximize(const std::string& label);
  void set_always_on_top(const std::string& label, bool on);
  // Whether the window takes the keyboard focus when it is next shown.
  void set_focus_on_show(const std::string& label, bool focus);
  // What the window shows where its page paints nothing, as before the page's first paint.
  void set_background(const std::string& label, Colour colour);
  void set_skip_taskbar(const std::string& label, bool skip);
  void set_size(const std::string& label, int width, int height);
  void set_position(const std::string& label, int x, int y);
  void navigate(const std::string& label, const std::string& route);
  [[nodiscard]] bool is_visible(const std::string& label) const;
  [[nodiscard]] bool is_minimized(const std::string& label) const;
  // The window has the keyboard focus.
  [[nodiscard]] bool is_active(const std::string& label) const;
  [[nodiscard]] std::optional<Rect> frame(const std::string& label) const;
  // Runs script in a window's page (tests and the bridge itself).
  void evaluate_script(const std::string& label, const std::string& script);

  // Close requests (the window's close button, Alt+F4, the page's close) and focus changes.
  // Without a handler a close request hides the window. Windows are never destroyed by a close.
  void set_window_event_handler(std::function<void(const WindowEvent&)> handler);

  // Tests: every answer to the page takes the way of one that comes after a quiet spell (a round
  // trip that finds the web view's current script context first).
  void set_always_confirm_answer_context(bool on);

  [[nodiscard]] MonitorInfo primary_monitor() const;
  // The desktop asks applications for dark colours (the test the web views make for the page's
  // prefers-color-scheme: GTK's dark preference, or a dark theme by its name).
  [[nodiscard]] bool desktop_prefers_dark() const;

  // File and folder pickers; `done` gets the chosen paths (empty when cancelled), main thread.
  void show_file_dialog(const std::string& parent_label, const FileDialogOptions& options,
                        std::function<void(std::vector<std::string>)> done);
  // A message box with OK (and Cancel when `with_cancel`); `done` gets true only for OK.
  void show_message(const std::string& parent_label, const std::string& title, const std::string& text,
                    bool with_cancel, std::function<void(bool)> done);

  // Called once on the main thread when the application exits, before the windows go.
  void set_exit_handler(std::function<void()> handler);
  // Runs the main loop until `exit`; returns its exit code.
  int run();
  // Ends the loop with `code`; further posted work is dropped. Only the first call counts.
  void exit(int code);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velloran::framework
