/*
 * Carries the core's requests to the desktop framework and the page's calls to the command
 * dispatcher. Window operations are posted to the main thread; where an answer is needed, a
 * promise shared with the posted closure brings it back to the waiting caller. Page calls are held
 * until open is called, then forwarded in order, and each outcome returns through the responder
 * that came with its call.
 */
#include "app/desktop_services.h"

#include <chrono>
#include <future>
#include <memory>

#include "framework/application.h"
#include "framework/autostart.h"
#include "framework/clipboard.h"
#include "framework/main_queue.h"
#include "framework/opener.h"
#include "log/log.h"
#include "native_host/program_file.h"
#include "windows/window_ops.h"

namespace velloran::app {

using framework::Application;

std::string own_program_path() {
  // The file now at our path, also after a package upgrade replaced the one this process runs.
  const auto path = native_host::program_file();
  // Without a known path the bare program name is used, which carries no folder.
  return path ? path->string() : std::string("velloran");
}

std::optional<std::string> FrameworkDesktop::open_path(const std::string& path) {
  return framework::open_with_default(path);
}

bool FrameworkDesktop::has_package_installer(const std::string& content_type) {
  return framework::has_package_installer(content_type);
}

std::optional<std::string> FrameworkDesktop::open_with_package_installer(const std::string& content_type,
                                                                         const std::string& path) {
  return framework::open_with_package_installer(content_type, path);
}

void FrameworkDesktop::exit_program(int code) {
  (void)Application::run_window_op([code](Application& app) { app.exit(code); });
}

std::optional<std::string> FrameworkDesktop::reveal_in_folder(const std::string& path) {
  // The file manager's answer (or the folder's default program's) is waited for, so that a
  // desktop that can show nothing says so; a file manager still starting up after the wait is
  // taken as showing it.
  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  // The closures share ownership of the promise because the answer may come after the wait below
  // has ended; a promise living on this stack would be gone by then.
  auto result = promise->get_future();
  const bool posted = Application::run_window_op([path, promise](Application&) {
    framework::reveal_in_folder(path, [promise](std::optional<std::string> error) { promise->set_value(std::move(error)); });
  });
  // Nothing returned means no error to report, so both a failed post and a wait of over eight
  // seconds count as shown.
  if (!posted || result.wait_for(std::chrono::seconds(8)) != std::future_status::ready) return std::nullopt;
  try {
    // If the closures are destroyed without running, the last owner of the promise goes with them
    // and get throws a broken-promise error, caught below.
    return result.get();
  } catch (const std::future_error&) {
    return std::nullopt;  // the program ended before the operation ran
  }
}

std::optional<std::string> FrameworkDesktop::open_with_chooser(const std::string& path) {
  // Never the default handler: for a program or an archive that would run it through whatever
  // is registered (wine, java) without the user choosing anything.
  (void)Application::run_window_op([path](Application&) { framework::show_open_with_dialog(path); });
  // The dialog runs later on the main thread, so its result is not known here and no error is
  // reported.
  return std::nullopt;
}

std::optional<std::string> FrameworkDesktop::clipboard_text() {
  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  auto result = promise->get_future();
  const bool posted = framework::post_to_main([promise] {
    framework::read_clipboard_text([promise](std::optional<std::string> text) { promise->set_value(std::move(text)); });
  });
  // The read itself runs on the main thread, so calling this from there would block the very
  // thread that has to answer until the two seconds are over. A late answer still finds its
  // promise alive and is simply not read.
  if (!posted || result.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return std::nullopt;
  return result.get();
}

std::optional<std::string> FrameworkDesktop::set_clipboard_text(const std::string& text) {
  // Only a failure to queue the write is reported; the write itself happens later, on its own copy
  // of the text.
  if (!framework::post_to_main([text] { framework::write_clipboard_text(text); })) return "The clipboard is not available";
  return std::nullopt;
}

void FrameworkDesktop::show_main_window() {
  (void)Application::run_window_op([](Application& app) { windows::show_main_window(app); });
}

void FrameworkDesktop::minimize_popup_window(const std::string& label) {
  (void)Application::run_window_op([label](Application& app) { windows::minimize_popup_window(app, label); });
}

void FrameworkDesktop::close_popup_window(const std::string& label) {
  (void)Application::run_window_op([label](Application& app) { windows::close_popup_window(app, label); });
  // Runs on the calling thread without waiting for the posted close to be carried out.
  if (popup_hidden) popup_hidden(label);
}

void FrameworkDesktop::confirm_follows(const std::string& id) {
  (void)Application::run_window_op([id](Application&) { windows::confirm_follows(id); });
}

void FrameworkDesktop::fit_popup_window(const std::string& label, double height) {
  (void)Application::run_window_op([label, height](Application& app) { windows::fit_popup_window(app, label, height); });
}

void FrameworkDesktop::place_widget_window(double height) {
  (void)Application::run_window_op([height](Application& app) { windows::place_widget_window(app, height); });
}

void FrameworkDesktop::toggle_widget_window() {
  (void)Application::run_window_op([](Application& app) { windows::toggle_widget(app, std::nullopt); });
}

void FrameworkDesktop::show_widget_flyout() {
  (void)Application::run_window_op([](Application& app) { windows::show_widget_flyout(app, std::nullopt); });
}

void FrameworkDesktop::pick_folder(std::optional<std::string> start,
                                   std::function<void(std::optional<std::string>)> done) {
  // Shared because two places may need the callback: the dialog's answer, and the fallback below
  // when the operation could not be posted.
  auto shared_done = std::make_shared<std::function<void(std::optional<std::string>)>>(std::move(done));
  const bool posted = Application::run_window_op([start, shared_done](Application& app) {
    framework::FileDialogOptions options;
    options.kind = framework::FileDialogOptions::Kind::folder;
    if (start) options.default_path = *start;
    // A dialog that ends without a choice gives an empty list, which reaches the callback as
    // nothing; otherwise the first path is passed on.
    app.show_file_dialog("main", options, [shared_done](std::vector<std::string> paths) {
      (*shared_done)(paths.empty() ? std::nullopt : std::optional<std::string>(paths.front()));
    });
  });
  // The dialog will never open in this case, so the callback is answered here and its caller is
  // not left waiting.
  if (!posted) (*shared_done)(std::nullopt);
}

void FrameworkDesktop::set_start_on_login(bool enabled) {
  std::string error;
  // The caller gets no result, so a failure shows only in the log.
  if (!framework::set_start_on_login(enabled, own_program_path(), error))
    log::get("velloran_lib::app")->warn("start on login could not be switched {}: {}", enabled ? "on" : "off", error);
}

void PageCommands::dispatch(framework::Invocation invocation, framework::Responder responder) {
  // The responder is kept together with its invocation, so a call that waits is still answered to
  // the page that made it.
  if (!opened) {
    waiting.emplace_back(std::move(invocation), std::move(responder));
    return;
  }
  forward(std::move(invocation), std::move(responder));
}

void PageCommands::open() {
  // Set before the loop, so a call arriving while the waiting ones are forwarded goes straight
  // through instead of being added to the list.
  opened = true;
  // The list is moved to a local first, so nothing that happens during forwarding can change the
  // vector being walked.
  auto calls = std::move(waiting);
  waiting.clear();
  for (auto& [invocation, responder] : calls) forward(std::move(invocation), std::move(responder));
}

void PageCommands::forward(framework::Invocation invocation, framework::Responder responder) {
  // Held by shared pointer so that the responder outlives this function and is still there when
  // the outcome arrives.
  auto page = std::make_shared<framework::Responder>(std::move(responder));
  commands::Call call{std::move(invocation.command), std::move(invocation.args), std::move(invocation.window_label)};
  dispatcher.dispatch(std::move(call), commands::Responder([page](commands::Outcome outcome) {
    if (!outcome.ok) {
      page->reject(std::move(outcome.error));
      return;
    }
    // Every command writes its answer with a JSON writer; the text goes to the page as it is and
    // the page's parse is its check (reading ten thousand downloads' answer twice cost 50 ms).
    page->resolve_json_text(std::move(outcome.json));
  }));
}

bool FrameworkMainThread::post(Closure closure) { return framework::post_to_main(std::move(closure)); }

}  // namespace velloran::app
