// The tray icon: a StatusNotifierItem on the session bus with a dbusmenu menu. Without a tray host
// the icon cannot be seen; the owner is told so that it keeps the main window reachable.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velloran::framework {

struct TrayMenuItem {
  std::string id;    // "" for a separator
  std::string text;
};

enum class TrayClick { left, double_left, middle, context };

struct TrayEvent {
  TrayClick click;
  int x = 0, y = 0;  // on the screen, as the tray host gives it
};

struct TrayOptions {
  std::string id = "main";
  std::string title = "Velloran";
  std::string tooltip = "Velloran";
  std::vector<TrayMenuItem> menu;
  std::function<void(const TrayEvent&)> on_icon;           // main thread
  std::function<void(const std::string& item)> on_menu;    // main thread
  std::function<void(bool host_present)> on_host_changed;  // main thread
};

// A square ARGB image (big-endian 32-bit pixels, as the tray protocol carries them) drawn for the
// icon when the program has no icon file.
[[nodiscard]] std::vector<std::uint8_t> tray_icon_pixels(int size);

class Tray {
 public:
  // Exports the icon and its menu and registers with the tray host when one runs. Main thread.
  // Nothing (and `error` set) when there is no session bus.
  static std::unique_ptr<Tray> create(TrayOptions options, std::string& error);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  [[nodiscard]] bool host_present() const;
  [[nodiscard]] std::string bus_name() const;
  // Replaces the tooltip text and tells the host. Main thread.
  void set_tooltip(const std::string& text);

  struct Impl;

 private:
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velloran::framework
