// One call of a page command, independent of how it arrived (the web view's message handler in
// the program, loopback HTTP in the test host): its name, its arguments, the calling window,
// and a responder that answers it exactly once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace velloran::commands {

// Raw bytes, which no command accepts, are kept apart from JSON arguments so that the argument
// reader can say so.
using Payload = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

struct Call {
  std::string name;
  Payload payload = nlohmann::json::object();
  std::string window;  // label of the calling window: "main", "widget", "confirm", "done"
};

// The answer to one call: JSON text of the result (keys in their declared order), or the
// sentence the page shows.
struct Outcome {
  bool ok = true;
  std::string json;   // when ok
  std::string error;  // when not

  static Outcome value(std::string json_text) { return Outcome{true, std::move(json_text), {}}; }
  static Outcome null() { return value("null"); }
  static Outcome failure(std::string sentence) { return Outcome{false, {}, std::move(sentence)}; }
};

// Completes a call once, from any thread; later answers are ignored. Dropped unanswered, it
// answers with a failure so that a page's promise never hangs.
class Responder {
 public:
  using Deliver = std::function<void(Outcome)>;
  explicit Responder(Deliver deliver);
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept = default;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void answer(Outcome outcome) const;
  [[nodiscard]] bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state;
};

inline constexpr const char* kUnansweredMessage = "No answer from the program";

}  // namespace velloran::commands
