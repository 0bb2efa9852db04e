// Splitting a child's output into lines; shared by the blocking and the awaitable runners.
#pragma once

#include <string>
#include <string_view>

#include "platform/child_process.h"

namespace velloran::platform {

// Splits a growing buffer into lines and hands each complete one on.
struct ChildLineBuffer {
  std::string pending;
  // A child that never ends a line cannot make us hold more than this: the text so far is
  // handed on as a line of its own.
  std::size_t limit = kDefaultLineLimit;
  void feed(std::string_view bytes, ChildStream stream, const ChildProcess::LineHandler& on_line) {
    // What is pending holds no line end, so only the new bytes are searched: a long line
    // arriving in many reads costs its length once, not once per read.
    const auto searched = pending.size();
    pending.append(bytes);
    std::size_t start = 0;
    for (;;) {
      const auto nl = pending.find('\n', start == 0 ? searched : start);
      if (nl == std::string::npos) break;
      std::string_view line(pending.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (on_line) on_line(stream, lossy_utf8(line));
      start = nl + 1;
    }
    pending.erase(0, start);
    if (pending.size() > limit) {
      if (on_line) on_line(stream, lossy_utf8(pending));
      pending.clear();
    }
  }
  void finish(ChildStream stream, const ChildProcess::LineHandler& on_line) {
    if (!pending.empty() && on_line) on_line(stream, lossy_utf8(pending));
    pending.clear();
  }
};


}  // namespace velloran::platform
