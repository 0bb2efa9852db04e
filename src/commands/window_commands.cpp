// Window commands: each hands its operation to the desktop, which posts it to the main thread,
// and answers at once; the folder picker waits for the user.
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/use_awaitable.hpp>

#include <filesystem>

#include "commands/bodies.h"
#include "json/writer.h"
#include "runtime/runtime.h"

namespace velloran::commands {

Outcome open_main(Context& c) {
  c.desktop().show_main_window();
  return Outcome::null();
}

Outcome minimize_popup(Context& c) {
  // The popup is not named in the arguments: the command acts on the window that sent the call.
  c.desktop().minimize_popup_window(c.call.window);
  return Outcome::null();
}

Outcome close_popup(Context& c) {
  c.desktop().close_popup_window(c.call.window);
  return Outcome::null();
}

Outcome fit_window(Context& c) {
  const double height = c.args().number("height");
  const std::string& label = c.call.window;
  // The label picks the operation; a call from another window changes nothing and still gets a
  // null answer.
  if (label == "widget") c.desktop().place_widget_window(height);
  else if (label == "confirm" || label == "done") c.desktop().fit_popup_window(label, height);
  return Outcome::null();
}

Outcome toggle_widget(Context& c) {
  c.desktop().toggle_widget_window();
  return Outcome::null();
}

Outcome show_widget(Context& c) {
  c.desktop().show_widget_flyout();
  return Outcome::null();
}

// Suspends until the picker's callback is called or destroyed. A cancelled choice and a failed
// receive both answer null.
asio::awaitable<Outcome> pick_folder(std::shared_ptr<Context> c) {
  auto start = c->args().optional_text("start");
  if (start) {
    std::error_code ec;
    // The error_code form does not throw; a missing or unreadable folder gives false, and the
    // picker opens without a start folder.
    if (!std::filesystem::is_directory(*start, ec)) start.reset();
  }
  using Channel = asio::experimental::channel<void(asio::error_code, std::optional<std::string>)>;
  auto executor = co_await asio::this_coro::executor;
  // Room for one message lets try_send succeed even if the choice arrives before the receive below
  // has begun.
  auto channel = std::make_shared<Channel>(executor, 1);
  // Answers exactly once: with the choice, or with nothing when the picker drops its callback.
  struct Once {
    std::shared_ptr<Channel> channel;
    bool sent = false;
    void send(std::optional<std::string> chosen) {
      if (sent) return;
      sent = true;
      (void)channel->try_send(asio::error_code{}, std::move(chosen));
    }
    // The channel is null if the object dies before it is assigned.
    ~Once() {
      if (channel) send(std::nullopt);
    }
  };
  auto once = std::make_shared<Once>();
  once->channel = channel;
  c->desktop().pick_folder(std::move(start), [once](std::optional<std::string> chosen) { once->send(std::move(chosen)); });
  // Leaves the callback as the holder of the sender. If this coroutine kept its share, a callback
  // dropped without a call would not run the destructor, and the receive below would wait forever.
  once.reset();
  auto [ec, chosen] = co_await channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec || !chosen) co_return Outcome::null();
  std::string out;
  json::append_string(out, *chosen);
  co_return Outcome::value(std::move(out));
}

}  // namespace velloran::commands
