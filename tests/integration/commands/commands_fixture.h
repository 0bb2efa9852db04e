// A dispatcher over a real Manager (real Store in a fresh data folder, real HTTP from the test
// server) and a desktop fake that records what it was asked to do.
#pragma once

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "fake_desktop.h"
#include "manager_fixture.h"

namespace velloran::testing {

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
