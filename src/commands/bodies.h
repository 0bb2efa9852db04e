// The command bodies behind the dispatcher's table. Each reads its own arguments first, in the
// table's order, so the first argument error ends the call before anything happens.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "commands/args.h"
#include "commands/call.h"
#include "commands/desktop.h"
#include "commands/dispatcher.h"

namespace velloran::commands {

struct Dispatcher::Context {
  Dispatcher& dispatcher;
  Call call;
  std::shared_ptr<Manager> m;

  [[nodiscard]] Args args() const { return Args(call.name, call.payload); }
  [[nodiscard]] Desktop& desktop() const { return dispatcher.desktop; }
  [[nodiscard]] Runtime& runtime() const { return dispatcher.runtime; }
  [[nodiscard]] const DispatcherOptions& options() const { return dispatcher.options; }
};
using Context = Dispatcher::Context;

// Download list.
Outcome list_downloads(Context& c);
Outcome list_notices(Context& c);
Outcome add_download(Context& c);
Outcome add_many(Context& c);
Outcome pause(Context& c);
Outcome resume(Context& c);
Outcome pause_all(Context& c);
Outcome resume_all(Context& c);
Outcome move_up(Context& c);
Outcome set_queue(Context& c);
Outcome set_description(Context& c);
Outcome redownload(Context& c);
Outcome open_file(Context& c);
Outcome show_in_folder(Context& c);
Outcome open_download_folder(Context& c);
Outcome open_with(Context& c);
Outcome export_list(Context& c);
Outcome import_list(Context& c);
asio::awaitable<Outcome> remove(std::shared_ptr<Context> c);
asio::awaitable<Outcome> verify(std::shared_ptr<Context> c);

// Settings.
Outcome get_settings(Context& c);
Outcome set_settings(Context& c);
Outcome suppress_complete_popup(Context& c);

// Text and clipboard.
Outcome expand_batch(Context& c);
Outcome extract_links(Context& c);
Outcome clipboard_read(Context& c);
Outcome clipboard_write(Context& c);

// Windows.
Outcome open_main(Context& c);
Outcome minimize_popup(Context& c);
Outcome close_popup(Context& c);
Outcome fit_window(Context& c);
Outcome toggle_widget(Context& c);
Outcome show_widget(Context& c);
asio::awaitable<Outcome> pick_folder(std::shared_ptr<Context> c);

// Link probe and page grabber.
asio::awaitable<Outcome> probe_link(std::shared_ptr<Context> c);
Outcome grab_site(Context& c);
Outcome open_torrent_file(Context& c);

// Updates.
asio::awaitable<Outcome> check_update(std::shared_ptr<Context> c);
asio::awaitable<Outcome> install_update(std::shared_ptr<Context> c);

// Video engine.
asio::awaitable<Outcome> update_video_engine(std::shared_ptr<Context> c);

// Browser adds waiting for confirmation; application and site.
Outcome pending_add(Context& c);
Outcome confirm_add(Context& c);
Outcome cancel_add(Context& c);
Outcome app_info(Context& c);
Outcome open_website(Context& c);
Outcome reveal_extension_folder(Context& c);
Outcome extension_folder(Context& c);

// Commands whose bodies come with other parts of the program; they read their arguments and
// answer with a sentence that says what is missing.
Outcome not_built_yet(Context& c);

}  // namespace velloran::commands
