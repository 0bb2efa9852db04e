/*
 * Routes a page's call by name through a fixed table that says where its body runs and whether it
 * needs the Manager. A plain body is posted to one of four thread pools, a coroutine body is
 * spawned on the runtime. Either way the Manager is fetched first, then the body runs, and its
 * result or its exception becomes the answer. The context and the responder travel with the queued
 * work, so dispatch can return before the body has started.
 */
#include "commands/dispatcher.h"

#include <array>
#include <exception>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "commands/bodies.h"
#include "log/log.h"
#include "manager/manager.h"
#include "runtime/runtime.h"

namespace velloran::commands {
namespace {

enum class Mode {
  sync,      // one at a time on the command executor
  window,    // on the window executor (posts to the desktop that wait for their answer)
  crawl,     // on the crawl executor: a grab may wait on slow pages for minutes
  blocking,  // a task on the slow executor (other long waits)
  task,      // a coroutine on the task runtime
};

// One command of the table. Rows of mode task set the coroutine pointer and leave body null, the
// other modes do the reverse; dispatch picks the pointer by mode without a null check, so build
// rows with the helpers below.
struct Row {
  std::string_view name;
  Mode mode;
  bool needs_manager;
  Outcome (*body)(Context&) = nullptr;
  asio::awaitable<Outcome> (*task)(std::shared_ptr<Context>) = nullptr;
};

constexpr Row sync(std::string_view n, bool m, Outcome (*b)(Context&)) { return Row{n, Mode::sync, m, b, nullptr}; }
constexpr Row slow(std::string_view n, bool m, Outcome (*b)(Context&)) { return Row{n, Mode::blocking, m, b, nullptr}; }
constexpr Row window(std::string_view n, bool m, Outcome (*b)(Context&)) { return Row{n, Mode::window, m, b, nullptr}; }
constexpr Row crawl(std::string_view n, bool m, Outcome (*b)(Context&)) { return Row{n, Mode::crawl, m, b, nullptr}; }
constexpr Row task(std::string_view n, bool m, asio::awaitable<Outcome> (*t)(std::shared_ptr<Context>)) {
  return Row{n, Mode::task, m, nullptr, t};
}

// The size must equal the number of rows. One row too many does not compile, but one too few
// leaves a row with an empty name and null pointers, which a call with an empty name would match.
// A row marked false gets a null Manager, so mark it true if its body uses c.m.
const std::array<Row, 47> kTable{
    sync("list_downloads", true, list_downloads),
    sync("list_notices", true, list_notices),
    sync("add_download", true, add_download),
    // Thousands of links take a while to go in; the list and the other commands answer meanwhile.
    slow("add_many", true, add_many),
    task("probe_link", true, probe_link),
    slow("open_torrent_file", true, open_torrent_file),
    sync("pause", true, pause),
    sync("resume", true, resume),
    sync("pause_all", true, pause_all),
    sync("resume_all", true, resume_all),
    task("remove", true, remove),
    sync("move_up", true, move_up),
    sync("set_queue", true, set_queue),
    task("verify", true, verify),
    window("open_file", true, open_file),
    window("show_in_folder", true, show_in_folder),
    sync("open_download_folder", true, open_download_folder),
    sync("get_settings", true, get_settings),
    sync("set_settings", true, set_settings),
    sync("expand_batch", false, expand_batch),
    sync("extract_links", false, extract_links),
    sync("clipboard_read", false, clipboard_read),
    sync("clipboard_write", false, clipboard_write),
    crawl("grab_site", true, grab_site),
    task("check_update", true, check_update),
    task("install_update", true, install_update),
    slow("app_info", true, app_info),
    task("update_video_engine", true, update_video_engine),
    sync("open_website", false, open_website),
    sync("reveal_extension_folder", false, reveal_extension_folder),
    sync("extension_folder", false, extension_folder),
    sync("pending_add", true, pending_add),
    sync("confirm_add", true, confirm_add),
    sync("cancel_add", true, cancel_add),
    task("pick_folder", false, pick_folder),
    window("show_widget", false, show_widget),
    window("toggle_widget", false, toggle_widget),
    window("fit_window", false, fit_window),
    window("close_popup", false, close_popup),
    window("minimize_popup", false, minimize_popup),
    window("open_main", false, open_main),
    sync("suppress_complete_popup", true, suppress_complete_popup),
    sync("open_with", true, open_with),
    sync("export_list", true, export_list),
    slow("import_list", true, import_list),
    sync("redownload", true, redownload),
    sync("set_description", true, set_description),
};

// The pointer leads into the static table, so queued work may keep it after dispatch has returned.
const Row* find_row(std::string_view name) {
  for (const Row& row : kTable) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// Runs a body, turning an argument error (or anything a body let escape) into the answer.
template <class F>
Outcome guarded(std::string_view command, F&& body) {
  try {
    return body();
  } catch (const ArgError& e) {
    return Outcome::failure(e.what());
  } catch (const std::exception& e) {
    log::get("velloran_lib::commands")->error("command {} failed: {}", command, e.what());
    return Outcome::failure(e.what());
  }
}

// Fetches the Manager for a row that needs it, before any argument is read.
bool fetch_manager(const Row& row, Context& c, const ManagerRegistry& registry, const Responder& responder) {
  if (!row.needs_manager) return true;
  // The registry is asked when the command runs, not when it is queued, so a Manager registered in
  // between is found. An empty registry counts as no Manager.
  c.m = registry ? registry() : nullptr;
  if (c.m) return true;
  responder.answer(Outcome::failure("state not registered: no Manager for argument `m` of command `" +
                                    std::string(row.name) + "`"));
  return false;
}

}  // namespace

Dispatcher::Dispatcher(ManagerRegistry registry, Desktop& desktop, Runtime& runtime, DispatcherOptions options)
    : registry(std::move(registry)), desktop(desktop), runtime(runtime), options(options) {}

// Joining lets the commands already queued finish while the members they use still exist; the
// pools' own destructors would stop them first and drop waiting work.
Dispatcher::~Dispatcher() {
  sync_executor.join();
  window_executor.join();
  crawl_executor.join();
  slow_executor.join();
}

bool Dispatcher::is_command(std::string_view name) { return find_row(name) != nullptr; }

// Takes an int because Mode is local to this source and the header cannot name it. The default
// serves blocking rows, such as app_info; task rows do not come here.
asio::thread_pool& Dispatcher::executor_for(int mode) {
  switch (static_cast<Mode>(mode)) {
    case Mode::sync:
      return sync_executor;
    case Mode::window:
      return window_executor;
    case Mode::crawl:
      return crawl_executor;
    default:
      return slow_executor;
  }
}

// The sync pool has a single thread, so the marker runs after every sync command posted before it.
// Commands of the other modes are not waited for. A sync body must not call this: it would wait
// for a marker that cannot run until that body returns.
void Dispatcher::drain() {
  std::promise<void> done;
  asio::post(sync_executor, [&] { done.set_value(); });
  done.get_future().wait();
}

void Dispatcher::dispatch(Call call, Responder responder) {
  const Row* row = find_row(call.name);
  if (!row) {
    responder.answer(Outcome::failure("Command " + call.name + " not found"));
    return;
  }
  // Shared, because a coroutine body takes its own share and keeps the call's data alive while it
  // is suspended.
  auto context = std::make_shared<Context>(Context{*this, std::move(call), nullptr});
  switch (row->mode) {
    case Mode::sync:
    case Mode::window:
    case Mode::crawl:
    case Mode::blocking:
      // The responder is move-only and moves into the queued work. If that work is destroyed
      // without running, the responder's destructor still answers the page.
      asio::post(executor_for(static_cast<int>(row->mode)),
                 [this, row, context, responder = std::move(responder)]() mutable {
                   if (!fetch_manager(*row, *context, registry, responder)) return;
                   responder.answer(guarded(row->name, [&] { return row->body(*context); }));
                 });
      return;
    case Mode::task:
      asio::co_spawn(
          runtime.new_strand(),
          [this, row, context, responder = std::move(responder)]() mutable -> asio::awaitable<void> {
            if (!fetch_manager(*row, *context, registry, responder)) co_return;
            Outcome outcome;
            // Same handling as guarded, written out because its plain callable cannot contain a
            // co_await. An exception thrown inside the coroutine body surfaces at the co_await.
            try {
              outcome = co_await row->task(context);
            } catch (const ArgError& e) {
              outcome = Outcome::failure(e.what());
            } catch (const std::exception& e) {
              log::get("velloran_lib::commands")->error("command {} failed: {}", row->name, e.what());
              outcome = Outcome::failure(e.what());
            }
            responder.answer(std::move(outcome));
          },
          asio::detached);
      return;
  }
}

}  // namespace velloran::commands
