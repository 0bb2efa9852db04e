// A dispatcher over a real Manager (real Store in a fresh data folder, real HTTP from the test
// server) and a desktop fake that records what it was asked to do.
#pragma once

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "manager_fixture.h"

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

class CommandsFixture : public ManagerFixture {
 protected:
  FakeDesktop desktop;
  std::unique_ptr<commands::Dispatcher> dispatcher;

  void SetUp() override {
    ManagerFixture::SetUp();
    start_manager();
    dispatcher = std::make_unique<commands::Dispatcher>([this] { return manager; }, desktop, runtime);
  }
  void TearDown() override {
    dispatcher.reset();
    ManagerFixture::TearDown();
  }

  commands::Outcome call(const std::string& name, commands::Payload payload = nlohmann::json::object(),
                         const std::string& window = "main") {
    std::promise<commands::Outcome> answered;
    auto future = answered.get_future();
    dispatcher->dispatch(commands::Call{name, std::move(payload), window},
                         commands::Responder([&](commands::Outcome o) { answered.set_value(std::move(o)); }));
    return future.get();
  }
  // The parsed result of a call that must succeed.
  nlohmann::json ok(const std::string& name, nlohmann::json payload = nlohmann::json::object(),
                    const std::string& window = "main") {
    auto o = call(name, std::move(payload), window);
    EXPECT_TRUE(o.ok) << name << ": " << o.error;
    return o.ok ? nlohmann::json::parse(o.json) : nlohmann::json();
  }
  std::string error(const std::string& name, commands::Payload payload = nlohmann::json::object(),
                    const std::string& window = "main") {
    auto o = call(name, std::move(payload), window);
    EXPECT_FALSE(o.ok) << name << " answered " << o.json;
    return o.error;
  }
  std::size_t list_size() { return manager->store->downloads.read()->size(); }
};

}  // namespace velloran::testing
