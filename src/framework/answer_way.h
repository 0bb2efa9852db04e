// How an answer to a page message is made: at once, in the script context the web view read the
// latest message into, or after a round trip that shows the context it uses now. See "Answers and
// the web view's script context" in README.md.
#pragma once

#include <chrono>

namespace velloran::framework {

// The web view drops its message context after 10 s unused; an answer made in it later than this
// could land in a context that is no longer the web view's.
inline constexpr auto kMessageContextFresh = std::chrono::seconds(8);

enum class AnswerWay { now, after_round_trip };

// `have_context`: a message has come in a context that is still held; `unused_for`: since that
// context was last used by a message or an answer; `always_confirm`: tests that make every answer
// take the round trip.
[[nodiscard]] AnswerWay answer_way(bool have_context, bool always_confirm, std::chrono::steady_clock::duration unused_for);

}  // namespace velloran::framework
