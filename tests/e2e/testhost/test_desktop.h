// The test host's desktop: an in-memory clipboard, and openers and windows that do nothing but
// tell the test through an event what they were asked to do.
#pragma once

#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/desktop.h"

namespace velloran::testhost {

class TestDesktop final : public commands::Desktop {
 public:
  using Emit = std::function<void(const std::string& name, const nlohmann::json& payload)>;
  // `hand_over_log`, when given, gets one line per file handed to the package installer.
  explicit TestDesktop(Emit emit, std::function<void(int)> on_exit = {}, bool package_handler = true,
                       std::string hand_over_log = {})
      : emit(std::move(emit)),
        on_exit(std::move(on_exit)),
        package_handler(package_handler),
        hand_over_log(std::move(hand_over_log)) {}

  std::optional<std::string> open_path(const std::string& path) override { return note("open", path); }
  std::optional<std::string> reveal_in_folder(const std::string& path) override { return note("reveal", path); }
  std::optional<std::string> open_with_chooser(const std::string& path) override { return note("open_with", path); }
  std::optional<std::string> clipboard_text() override {
    std::lock_guard lock(mutex);
    return clipboard;
  }
  std::optional<std::string> set_clipboard_text(const std::string& text) override {
    std::lock_guard lock(mutex);
    clipboard = text;
    return std::nullopt;
  }
  void show_main_window() override { (void)note("show_main", ""); }
  void minimize_popup_window(const std::string& label) override { (void)note("minimize", label); }
  void close_popup_window(const std::string& label) override { (void)note("close", label); }
  void fit_popup_window(const std::string& label, double height) override {
    emit("testhost:desktop", {{"action", "fit"}, {"target", label}, {"height", height}});
  }
  void place_widget_window(double height) override {
    emit("testhost:desktop", {{"action", "place_widget"}, {"target", "widget"}, {"height", height}});
  }
  void toggle_widget_window() override { (void)note("toggle_widget", "widget"); }
  void show_widget_flyout() override { (void)note("show_widget", "widget"); }
  void pick_folder(std::optional<std::string> start, std::function<void(std::optional<std::string>)> done) override {
    // No dialog here: the picker answers with its starting folder, or as cancelled.
    done(std::move(start));
  }
  void set_start_on_login(bool enabled) override { (void)note("start_on_login", enabled ? "on" : "off"); }
  // A stand-in package installer: it records the file it was handed.
  bool has_package_installer(const std::string&) override { return package_handler; }
  std::optional<std::string> open_with_package_installer(const std::string& type, const std::string& path) override {
    emit("testhost:desktop", {{"action", "hand_over"}, {"target", path}, {"type", type}});
    if (!hand_over_log.empty()) std::ofstream(hand_over_log, std::ios::app) << type << " " << path << "\n";
    return std::nullopt;
  }
  void exit_program(int code) override {
    emit("testhost:desktop", {{"action", "exit"}, {"target", std::to_string(code)}});
    if (on_exit) on_exit(code);
  }

 private:
  std::optional<std::string> note(const std::string& action, const std::string& target) {
    emit("testhost:desktop", {{"action", action}, {"target", target}});
    return std::nullopt;
  }

  Emit emit;
  std::function<void(int)> on_exit;
  bool package_handler = true;
  std::string hand_over_log;
  std::mutex mutex;
  std::optional<std::string> clipboard;
};

}  // namespace velloran::testhost
