#include "framework/end_signals.h"

#include <glib-unix.h>

#include <csignal>
#include <memory>

namespace velloran::framework {
namespace {

struct Handler {
  struct Slot {
    Handler* owner;
    int signal;
    guint source;
  };
  std::function<void(int)> run;
  Slot slots[3]{};
};

// Lives until replaced; its sources are removed first, so no dispatch sees a freed handler.
std::unique_ptr<Handler>& current() {
  static std::unique_ptr<Handler> handler;
  return handler;
}

}  // namespace

void handle_end_signals(std::function<void(int)> on_signal) {
  auto& handler = current();
  if (handler) {
    for (const auto& slot : handler->slots) {
      if (slot.source) g_source_remove(slot.source);
    }
  }
  handler = std::make_unique<Handler>();
  handler->run = std::move(on_signal);
  // GLib's unix signal source turns the signal into a main-loop dispatch, where the handler may
  // do anything; a plain signal handler could only set a flag.
  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  for (int i = 0; i < 3; ++i) {
    auto& slot = handler->slots[i];
    slot.owner = handler.get();
    slot.signal = signals[i];
    slot.source = g_unix_signal_add_full(
        G_PRIORITY_HIGH, signals[i],
        [](gpointer p) -> gboolean {
          const auto* s = static_cast<const Handler::Slot*>(p);
          if (s->owner->run) s->owner->run(s->signal);
          return G_SOURCE_CONTINUE;
        },
        &slot, nullptr);
  }
}

}  // namespace velloran::framework
