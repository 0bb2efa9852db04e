/*
 * Lets the first answer to a call through and drops the rest, using a flag shared by threads.
 */
#include "commands/call.h"

#include <atomic>

namespace velloran::commands {

struct Responder::State {
  Deliver deliver;
  std::atomic<bool> done{false};
};

Responder::Responder(Deliver deliver) : state(std::make_shared<State>()) { state->deliver = std::move(deliver); }

// A moved-from responder has a null state, so its destruction answers nothing.
Responder::~Responder() {
  if (state && !state->done.load()) answer(Outcome::failure(kUnansweredMessage));
}

void Responder::answer(Outcome outcome) const {
  // The exchange tests and sets in one step, so of two racing threads only one delivers.
  if (!state || state->done.exchange(true)) return;
  if (state->deliver) state->deliver(std::move(outcome));
}

bool Responder::answered() const { return state && state->done.load(); }

}  // namespace velloran::commands
