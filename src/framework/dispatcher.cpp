/*
 * Funnels resolving, rejecting, reassignment and destruction into answer(), which passes one
 * Answer to the deliver callback. The callback and the answered flag sit in a shared State; a
 * moved-from Responder has none, so its destruction sends nothing.
 */
#include "framework/dispatcher.h"

#include <atomic>

namespace velloran::framework {

struct Responder::State {
  Deliver deliver;
  std::atomic<bool> answered{false};
};

Responder::Responder(Deliver deliver) : state_(std::make_shared<State>()) { state_->deliver = std::move(deliver); }

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (state_) answer(Answer{false, nullptr, kNoAnswerMessage});
    state_ = std::move(other.state_);
  }
  return *this;
}

Responder::~Responder() {
  if (state_) answer(Answer{false, nullptr, kNoAnswerMessage});
}

void Responder::resolve(nlohmann::json value) { answer(Answer{true, std::move(value), {}}); }

void Responder::resolve_json_text(std::string text) {
  Answer a;
  a.json_text = std::move(text);
  answer(std::move(a));
}

void Responder::reject(std::string message) { answer(Answer{false, nullptr, std::move(message)}); }

bool Responder::answered() const { return !state_ || state_->answered.load(); }

void Responder::answer(Answer a) {
  // The atomic exchange lets one of several racing threads through; the others find the flag
  // already set and their answers are dropped.
  if (!state_ || state_->answered.exchange(true)) return;
  if (state_->deliver) {
    try {
      state_->deliver(std::move(a));
    } catch (...) {
      // A page that went away cannot be told; nothing else to do.
    }
  }
}

}  // namespace velloran::framework
