// What the framework hands a page's command call to: the command's name, its JSON arguments and
// the label of the window that called, with a responder that answers the page exactly once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace velloran::framework {

struct Invocation {
  std::string command;
  nlohmann::json args;       // always an object ({} when the page sent none)
  std::string window_label;  // "main", "widget", "confirm", "done", ...
};

// The page's answer to one call: a JSON value, or the sentence the page shows as the error.
struct Answer {
  bool ok = true;
  nlohmann::json value;   // when ok
  std::string error;      // when not
  std::string json_text;  // when ok and not empty: the value, already written as JSON text
};

// Answers one invocation. Movable, usable from any thread, answers at most once: later calls are
// ignored. A responder destroyed without an answer rejects with "No answer from the program", so
// a page's promise never hangs because a command body forgot to answer or threw.
class Responder {
 public:
  using Deliver = std::function<void(Answer)>;

  explicit Responder(Deliver deliver);
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept;
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  void resolve(nlohmann::json value);
  // Answers with a value that is already JSON text (a command's result), so a long list is not
  // parsed and written again on its way to the page. The caller vouches that it is valid JSON.
  void resolve_json_text(std::string text);
  void reject(std::string message);
  [[nodiscard]] bool answered() const;

 private:
  struct State;
  void answer(Answer a);
  std::shared_ptr<State> state_;
};

// Implemented by the command surface. Called on the main thread; must not block it: a body that
// does work hands the invocation and the responder to its own executor and returns.
class CommandDispatcher {
 public:
  virtual ~CommandDispatcher() = default;
  virtual void dispatch(Invocation invocation, Responder responder) = 0;
};

inline constexpr const char* kNoAnswerMessage = "No answer from the program";

}  // namespace velloran::framework
