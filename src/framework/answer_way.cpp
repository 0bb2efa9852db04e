/*
 * Allows an immediate answer only in a held context used less than eight seconds ago, with no
 * forced confirmation.
 */
#include "framework/answer_way.h"

namespace velloran::framework {

AnswerWay answer_way(bool have_context, bool always_confirm, std::chrono::steady_clock::duration unused_for) {
  return have_context && !always_confirm && unused_for < kMessageContextFresh ? AnswerWay::now
                                                                               : AnswerWay::after_round_trip;
}

}  // namespace velloran::framework
