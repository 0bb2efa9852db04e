/*
 * Pins the rule that a Responder delivers one Answer to its callback, whether it is resolved,
 * rejected, answered twice, moved to another thread or dropped unanswered.
 */
#include "framework/dispatcher.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velloran::framework {
namespace {

TEST(Responder, AnswersExactlyOnce) {
  struct Case {
    const char* name;
    std::function<void(Responder&)> act;
    bool ok;
    nlohmann::json value;
    std::string error;
  } cases[] = {
      {"resolve", [](Responder& r) { r.resolve({{"a", 1}}); }, true, {{"a", 1}}, ""},
      {"reject", [](Responder& r) { r.reject("Download not found"); }, false, nullptr, "Download not found"},
      {"resolve then reject", [](Responder& r) { r.resolve(1); r.reject("late"); }, true, 1, ""},
      {"reject then resolve", [](Responder& r) { r.reject("first"); r.resolve(2); }, false, nullptr, "first"},
      {"never answered", [](Responder&) {}, false, nullptr, kNoAnswerMessage},
  };
  for (const auto& c : cases) {
    std::vector<Answer> answers;
    {
      // The inner scope matters: a responder nobody answered delivers its kNoAnswerMessage failure
      // when destroyed, so it must be gone before the answers are counted.
      Responder r([&](Answer a) { answers.push_back(std::move(a)); });
      c.act(r);
    }
    ASSERT_EQ(answers.size(), 1u) << c.name;
    EXPECT_EQ(answers[0].ok, c.ok) << c.name;
    EXPECT_EQ(answers[0].value, c.value) << c.name;
    EXPECT_EQ(answers[0].error, c.error) << c.name;
  }
}

TEST(Responder, MovedResponderAnswersOnceFromAnotherThread) {
  std::vector<Answer> answers;
  std::mutex mutex;
  Responder r([&](Answer a) {
    std::lock_guard lock(mutex);
    answers.push_back(std::move(a));
  });
  Responder moved = std::move(r);
  // Moved-from responders must stay silent when destroyed; the emptied temporary lambda dies at
  // the end of this statement and would otherwise add a second answer.
  std::thread t([m = std::move(moved)]() mutable { m.resolve("done"); });
  t.join();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].value, "done");
}

TEST(Responder, AThrowingDeliveryDoesNotEscape) {
  Responder r([](Answer) { throw std::runtime_error("page gone"); });
  EXPECT_NO_THROW(r.resolve(1));
  // The responder counts as answered even though its delivery threw.
  EXPECT_TRUE(r.answered());
}

}  // namespace
}  // namespace velloran::framework
