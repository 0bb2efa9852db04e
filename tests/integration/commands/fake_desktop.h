// A desktop fake for the command surface that records what it was asked to do.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatcher.h"

namespace velloran::testing {

class FakeDesktop final : public commands::Desktop {
 public:
  std::vector<std::string> calls;
  std::optional<std::string> clipboard;
  std::optional<std::string> clipboard_error;
  std::optional<std::string> opener_error;
  std::optional<std::string> picked;
  std::optional<std::string> picker_start;
  std::mutex mutex;

  std::vector<std::string> log() {
    std::lock_guard lock(mutex);
    return calls;
  }
  std::optional<std::string> open_path(const std::string& p) override { return note("open " + p, opener_error); }
  std::optional<std::string> reveal_in_folder(const std::string& p) override { return note("reveal " + p, opener_error); }
  std::optional<std::string> open_with_chooser(const std::string& p) override { return note("open_with " + p, {}); }
  std::optional<std::string> clipboard_text() override { return clipboard; }
  std::optional<std::string> set_clipboard_text(const std::string& text) override {
    if (clipboard_error) return clipboard_error;
    clipboard = text;
    return std::nullopt;
  }
  void show_main_window() override { (void)note("show_main", {}); }
  void minimize_popup_window(const std::string& l) override { (void)note("minimize " + l, {}); }
  void close_popup_window(const std::string& l) override { (void)note("close " + l, {}); }
  void fit_popup_window(const std::string& l, double h) override { (void)note("fit " + l + " " + num(h), {}); }
  void place_widget_window(double h) override { (void)note("place_widget " + num(h), {}); }
  void toggle_widget_window() override { (void)note("toggle_widget", {}); }
  void show_widget_flyout() override { (void)note("show_widget", {}); }
  void pick_folder(std::optional<std::string> start, std::function<void(std::optional<std::string>)> done) override {
    picker_start = start;
    if (picked) done(picked);
    // Otherwise the callback is dropped unanswered, as when the dialog goes away.
  }
  void set_start_on_login(bool on) override { (void)note(on ? "login on" : "login off", {}); }

 private:
  static std::string num(double v) { return std::to_string(static_cast<long long>(v)); }
  std::optional<std::string> note(std::string call, std::optional<std::string> result) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
    return result;
  }
};

}  // namespace velloran::testing
