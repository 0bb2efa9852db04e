// The page's calls made while the list is still being read wait, in order, and are answered once
// the program opens them; a program that ends first still answers each of them.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/desktop_services.h"
#include "fake_desktop.h"
#include "runtime/runtime.h"

namespace velloran::app {
namespace {

using nlohmann::json;

// Answers as the page would see them, in the order they came.
struct Answers {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> seen;

  framework::Responder responder() {
    return framework::Responder([this](framework::Answer a) {
      std::lock_guard lock(mutex);
      seen.push_back(a.ok ? (a.json_text.empty() ? a.value.dump() : a.json_text) : "error: " + a.error);
      changed.notify_all();
    });
  }
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= n; });
    return seen;
  }
};

struct PageCommandsTest : ::testing::Test {
  Runtime runtime{1, 1, 1};
  testing::FakeDesktop desktop;
  commands::Dispatcher dispatcher{[] { return std::shared_ptr<Manager>(); }, desktop, runtime};
  Answers answers;

  framework::Invocation call(std::string command, json args = json::object()) {
    return framework::Invocation{std::move(command), std::move(args), "main"};
  }
};

TEST_F(PageCommandsTest, CallsWaitForOpenAndGoInTheirOrder) {
  PageCommands page(dispatcher);
  page.dispatch(call("clipboard_write", {{"text", "first"}}), answers.responder());
  page.dispatch(call("clipboard_read"), answers.responder());
  page.dispatch(call("clipboard_write", {{"text", "second"}}), answers.responder());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(answers.wait_for(0).empty());
  EXPECT_FALSE(desktop.clipboard.has_value());

  page.open();
  EXPECT_EQ(answers.wait_for(3), (std::vector<std::string>{"null", "\"first\"", "null"}));
  // Open: later calls go straight through; opening again repeats nothing.
  page.open();
  page.dispatch(call("clipboard_read"), answers.responder());
  EXPECT_EQ(answers.wait_for(4).back(), "\"second\"");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(answers.wait_for(4).size(), 4U);
}

TEST_F(PageCommandsTest, CallsStillWaitingWhenTheProgramEndsAreAnswered) {
  {
    PageCommands page(dispatcher);
    page.dispatch(call("clipboard_read"), answers.responder());
  }
  EXPECT_EQ(answers.wait_for(1), (std::vector<std::string>{std::string("error: ") + framework::kNoAnswerMessage}));
}

}  // namespace
}  // namespace velloran::app
