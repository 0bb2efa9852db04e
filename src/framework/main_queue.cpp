#include "framework/main_queue.h"

#include <glib.h>

#include <deque>
#include <mutex>

namespace velloran::framework {
namespace {

struct Queue {
  std::mutex mutex;
  std::deque<std::function<void()>> ops;
  bool wake_pending = false;
  bool closed = false;
};

Queue& queue() {
  static auto* q = new Queue();  // lives until the process ends: posts may come during teardown
  return *q;
}

gboolean drain(gpointer) {
  auto& q = queue();
  while (true) {
    std::function<void()> op;
    {
      std::lock_guard lock(q.mutex);
      if (q.ops.empty() || q.closed) {
        q.wake_pending = false;
        q.ops.clear();
        return G_SOURCE_REMOVE;
      }
      op = std::move(q.ops.front());
      q.ops.pop_front();
    }
    try {
      op();
    } catch (...) {
      // A window operation never reports failure.
    }
  }
}

}  // namespace

bool post_to_main(std::function<void()> op) {
  auto& q = queue();
  bool wake = false;
  {
    std::lock_guard lock(q.mutex);
    if (q.closed) return false;
    q.ops.push_back(std::move(op));
    if (!q.wake_pending) q.wake_pending = wake = true;
  }
  if (wake) {
    // Always through a source, never run in place: a post from the main thread itself must not
    // run the operation inside its caller.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, drain, nullptr, nullptr);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
  }
  return true;
}

void close_main_queue() {
  auto& q = queue();
  std::lock_guard lock(q.mutex);
  q.closed = true;
  q.ops.clear();
}

void reopen_main_queue() {
  auto& q = queue();
  std::lock_guard lock(q.mutex);
  q.closed = false;
}

}  // namespace velloran::framework
