#include "app/shell.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <filesystem>
#include <thread>

#include "app/clipboard_offer.h"
#include "app/desktop_services.h"
#include "app/launch_args.h"
#include "app/sinks.h"
#include "bridge/handler.h"
#include "bridge/server.h"
#include "bridge/staging.h"
#include "commands/extension_probe.h"
#include "framework/autostart.h"
#include "framework/clipboard.h"
#include "framework/main_queue.h"
#include "framework/notifications.h"
#include "framework/opener.h"
#include "http/client.h"
#include "http/proxy.h"
#include "log/log.h"
#include "manager/operations.h"
#include "media/media.h"
#include "nm_register/nm_register.h"
#include "runtime/detached.h"
#include "settings/settings_store.h"
#include "watchdog/watchdog.h"
#include "windows/window_ops.h"

namespace velloran::app {

using framework::Application;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("velloran_lib::app"); }

void create_folder(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
}

asio::awaitable<void> emit_later(std::chrono::milliseconds delay, nlohmann::json item) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  logger()->debug("external:open {}", loggable_launch_item(item));
  Application::emit_all("external:open", std::move(item));
}

// One look at the clipboard, on the main thread: a new link in it is offered to the page.
void offer_clipboard(const std::shared_ptr<Store>& store, const std::shared_ptr<ClipboardWatch>& watch) {
  if (!store->settings.read()->clipboardWatch) return;
  framework::read_clipboard_text([store, watch](std::optional<std::string> text) {
    std::optional<nlohmann::json> offer;
    {
      auto settings = store->settings.read();
      offer = watch->offer(text, settings->captureExtensions);
    }
    if (offer) Application::emit_all("clipboard:link", std::move(*offer));
  });
}

// Where the display cannot say when something is copied: polls on the task runtime, and the
// clipboard itself is read on the main thread, where the desktop wants it, so that `watch` has
// one owner.
asio::awaitable<void> poll_clipboard(std::shared_ptr<Store> store, std::shared_ptr<ClipboardWatch> watch,
                                     std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
    if (!store->settings.read()->clipboardWatch) continue;
    if (!framework::post_to_main([store, watch] { offer_clipboard(store, watch); })) co_return;  // ending
  }
}

std::shared_ptr<HttpClient> client_from(const Settings& s) {
  const std::string proxy = system_proxy(ProxySettings{s.proxyMode, s.proxy, s.proxyUser, s.proxyPass});
  auto client = build_http_client(shared_transfer_engine(), proxy, s.proxyBypass);
  if (!client) {
    logger()->error("PANIC: http client");
    std::abort();
  }
  return client;
}

FrameworkMainThread main_thread_poster;

asio::awaitable<void> start_bridge_task(std::shared_ptr<Manager> manager, EventSink sink,
                                        std::function<void(std::shared_ptr<bridge::BridgeServer>)> keep) {
  bridge::BridgeOptions options;
  options.probe = commands::extension_probe();
  auto started = bridge::start_bridge(std::move(manager), std::move(sink), std::move(options));
  if (auto* error = std::get_if<std::string>(&started)) {
    logger()->error("bridge failed to start: {}", *error);
    co_return;
  }
  keep(std::get<std::shared_ptr<bridge::BridgeServer>>(std::move(started)));
}

}  // namespace

Shell::Shell(Application& app, Runtime& runtime, ManagerSlot& slot, LaunchContext context,
             std::function<void()> flush_log, ShellTimes times)
    : app(app),
      runtime(runtime),
      slot(slot),
      context(std::move(context)),
      times(times),
      shutdown([] { (void)Application::run_window_op([](Application& a) { a.exit(0); }); }, std::move(flush_log)) {}

void Shell::create_main_window() {
  framework::WindowAttributes main;
  main.label = "main";
  main.title = "Velloran";
  main.width = 1120;
  main.height = 720;
  main.min_width = 860;
  main.min_height = 560;
  main.centered = true;
  main.visible = false;
  main.decorated = false;
  main.resizable = true;
  main.focus_on_show = true;
  (void)app.create_window(main);
}

void Shell::setup() {
  const auto& data = context.dataDir;
  for (const auto& folder : {data, data / "temp", data / "bin", data / "torrents"}) create_folder(folder);

  std::thread([this, data] {
    std::shared_ptr<Store> store;
    try {
      store = load_store(data);
    } catch (const std::exception& e) {
      logger()->error("the list and the settings could not be read: {}", e.what());
    }
    // Ending already (quit before the list was read): nothing was changed, nothing to start.
    (void)framework::post_to_main([this, store = std::move(store)]() mutable {
      try {
        if (store) finish_setup(std::move(store));
      } catch (const std::exception& e) {
        logger()->error("start-up did not finish: {}", e.what());
      }
      // Page calls held until now are answered in any case (without a manager, with its error).
      if (manager_ready) manager_ready();
    });
  }).detach();
}

void Shell::finish_setup(std::shared_ptr<Store> store) {
  const auto& data = context.dataDir;
  const Settings snapshot = *store->settings.read();
  // The file stays protected for the whole run; the user hears of it once, now, instead of
  // finding the changes of this run gone at the next start.
  for (const auto& notice : store->unreadableFileNotices) {
    if (!framework::show_notification(notice.title, notice.text))
      logger()->warn("could not show the notice \"{}\"", notice.title);
    store->notices.post(notice.title, notice.text);
  }
  // The page asks for the notices posted so far when it starts (list_notices) and hears of
  // each later one as it comes.
  store->notices.set_listener([](const StoreNotice& notice) {
    Application::emit_all("app:notice",
                          nlohmann::json{{"serial", notice.serial}, {"title", notice.title}, {"text", notice.text}});
  });

  ManagerConfig config;
  config.dataDir = data;
  config.store = store;
  config.client = client_from(snapshot);
  config.events = make_download_sink(store);
  config.hooks.emit_all = [](std::string_view name, const nlohmann::json& payload) {
    Application::emit_all(std::string(name), payload);
  };
  // Called on the main thread (the tick loop posts it), where the tray lives.
  config.hooks.set_tray_tooltip = [this](const std::string& text) {
    if (tray) tray->set_tooltip(text);
  };
  config.hooks.save_settings = [store] { save_settings(*store); };
  // Called on a thread of the power command's, never the main one.
  config.hooks.notice = [](const std::string& title, const std::string& body) {
    if (!framework::show_notification(title, body)) logger()->warn("could not show the notice \"{}\"", title);
  };
  config.hooks.main_thread = &main_thread_poster;
  bridge_sink = make_bridge_sink();
  config.hooks.bridge_events = bridge_sink;
  config.runtime = &runtime;
  // Builds the limiter from the settings, creates the folders and puts records left active by the
  // last run back in the queue (seeding ones become completed), marking the list dirty.
  auto manager = Manager::create(std::move(config));
  slot.set(manager);
  if (manager_ready) manager_ready();
  // Passwords that wait for the keyring (it may be asking the user, or be locked) come in when
  // it answers; the proxy's goes to the HTTP client and the torrent session, and downloads that
  // waited for it go on.
  asio::post(runtime.blocking_pool(), [store, this] {
    await_password_key(store, [this] {
      if (auto m = slot.get()) note_keyring_answer(*m);
    });
  });

  if (!watchdog::start_ui_watchdog(framework::post_to_main, data / "dumps"))
    logger()->warn("the UI watchdog could not be started");

  if (!store->settings.read()->loginSetupDone) {
    if (store->settings.read()->startOnLogin) {
      std::string error;
      if (!framework::set_start_on_login(true, own_program_path(), error))
        logger()->warn("start on login could not be switched on: {}", error);
    }
    store->settings.write()->loginSetupDone = true;
    save_settings(*store);
  }
  {
    std::string error;
    if (framework::add_missing_try_exec(own_program_path(), error))
      logger()->info("start-on-login entry now names the program to try first");
    else if (!error.empty())
      logger()->warn("start-on-login entry could not be updated: {}", error);
  }

  const auto registered = register_native_host();
  if (!registered.written.empty())
    logger()->info("native host registered for {} browser locations", registered.written.size());
  for (const auto& failure : registered.failed) logger()->warn("native host registration failed: {}", failure);
  start_browser_bridge();

  spawn_detached(manager->new_task_executor(), run_tick_loop(manager, stop_tick), "tick loop");
  // The engine's own update check.
  spawn_detached(manager->new_task_executor(),
                 media::check_engine_at_startup(
                     manager->binDir,
                     [manager] { return media::EngineNetwork::from_settings(*manager->store->settings.read()); }),
                 "video engine check");
  start_queued(*manager);
  start_clipboard_watcher();
  build_tray();
  std::string theme;
  bool welcome = false;
  {
    const auto settings = store->settings.read();
    theme = settings->theme;
    welcome = !settings->onboardingDone;
  }
  windows::paint_main_window(app, theme, welcome);
  if (!context.background) windows::show_main_window(app);
  logger()->info("tray icon promotion: nothing to do on this desktop");
  emit_launch_links();
}

void Shell::start_browser_bridge() {
  auto manager = slot.get();
  spawn_detached(manager->new_task_executor(),
                 start_bridge_task(manager, bridge_sink,
                                   [this](std::shared_ptr<bridge::BridgeServer> server) {
                                     std::lock_guard lock(bridge_mutex);
                                     bridge_server = std::move(server);
                                   }),
                 "bridge start");
}

void Shell::on_popup_hidden(const std::string& label) {
  if (label != "confirm") return;
  if (auto manager = slot.get()) bridge::confirm_popup_hidden(*manager, bridge_sink);
}

void Shell::start_clipboard_watcher() {
  auto manager = slot.get();
  auto store = manager->store;
  auto watch = std::make_shared<ClipboardWatch>();
  // What the clipboard holds at start is not offered.
  framework::read_clipboard_text([watch](std::optional<std::string> text) { watch->last = text.value_or(""); });
  // Told by the display when something is copied, the program does not wake up to look.
  if (framework::watch_clipboard_owner([store, watch] { offer_clipboard(store, watch); })) return;
  spawn_detached(manager->new_task_executor(), poll_clipboard(store, watch, times.clipboard_period),
                 "clipboard watcher");
}

void Shell::emit_launch_links() {
  for (auto& item : classify_launch_args(context.args))
    spawn_detached(runtime.new_strand(), emit_later(times.launch_link_delay, std::move(item)), "launch link");
}

void Shell::build_tray() {
  framework::TrayOptions options;
  options.menu = {{"open", "Open Velloran"},  {"widget", "Show downloads"},
                  {"", ""},                    {"pause_all", "Pause all"},
                  {"resume_all", "Resume all"}, {"folder", "Open downloads folder"},
                  {"", ""},                    {"quit", "Quit"}};
  options.on_icon = [this](const framework::TrayEvent& event) {
    if (event.click == framework::TrayClick::left) {
      const windows::Point anchor{static_cast<double>(event.x), static_cast<double>(event.y)};
      (void)Application::run_window_op([anchor](Application& a) { windows::toggle_widget(a, anchor); });
    } else if (event.click == framework::TrayClick::double_left) {
      windows::show_main_window(app);
    }
  };
  options.on_menu = [this](const std::string& item) { on_tray_menu(item); };
  // The tray itself says once in the log when no host shows it.
  options.on_host_changed = [this](bool present) { tray_host_present = present; };
  std::string error;
  tray = framework::Tray::create(std::move(options), error);
  if (!tray) {
    // Without a tray the program is still reachable through its main window.
    logger()->warn("tray icon unavailable: {}", error);
    tray_host_present = false;
    return;
  }
  tray_host_present = tray->host_present();
}

void Shell::on_tray_menu(const std::string& item) {
  auto manager = slot.get();
  if (item == "open") {
    windows::show_main_window(app);
  } else if (item == "widget") {
    (void)Application::run_window_op([](Application& a) { windows::toggle_widget(a, std::nullopt); });
  } else if (item == "pause_all" || item == "resume_all") {
    // A long list takes a while to change and save: never on the interface's thread.
    if (manager)
      asio::post(runtime.blocking_pool(), [manager, pause = item == "pause_all"] {
        if (pause)
          pause_all_downloads(*manager);
        else
          resume_all_downloads(*manager);
      });
  } else if (item == "folder") {
    if (!manager) return;
    const std::string folder = manager->store->settings.read()->downloadDir;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    (void)framework::open_with_default(folder);
  } else if (item == "quit") {
    quit();
  }
}

void Shell::quit() { shutdown.begin(slot.get()); }

void Shell::on_window_event(const framework::WindowEvent& event) {
  using Kind = framework::WindowEventKind;
  if (event.kind == Kind::focus_lost) {
    if (event.label == "widget") windows::widget_focus_lost(app);
    return;
  }
  if (event.kind == Kind::overlay_opened || event.kind == Kind::overlay_closed) {
    if (event.label == "main") windows::main_overlay(app, event.kind == Kind::overlay_opened);
    return;
  }
  if (event.kind == Kind::file_dialog_opened || event.kind == Kind::file_dialog_closed) {
    if (event.label == "main") windows::main_file_dialog(app, event.kind == Kind::file_dialog_opened);
    return;
  }
  if (event.kind != Kind::close_requested) return;
  if (event.label != "main") {
    if (event.label == "confirm" || event.label == "done")
      windows::close_popup_window(app, event.label);  // the keyboard goes back to the main window
    else
      app.hide(event.label);
    // Closing the confirm popup is its Cancel: the request on it is dropped, the next one shown.
    if (event.label == "confirm") {
      if (auto manager = slot.get()) bridge::confirm_popup_closed(*manager, bridge_sink);
    }
    return;
  }
  auto manager = slot.get();
  const bool to_tray = manager && manager->store->settings.read()->minimizeToTray;
  logger()->debug("main window close: to tray {}, tray host {}", to_tray, tray_host_present);
  // Without a tray host nothing would bring a hidden window back and no menu offers Quit: closing
  // the window is how the user ends the program there.
  if (to_tray && tray_host_present)
    app.hide("main");
  else
    shutdown.begin(manager);
}

void Shell::on_second_instance(const framework::LaunchRequest& request) {
  const std::optional<std::filesystem::path> folder =
      request.working_folder.empty() ? std::nullopt : std::optional<std::filesystem::path>(request.working_folder);
  for (auto& item : classify_launch_args(request.args, folder)) {
    logger()->debug("external:open {}", loggable_launch_item(item));
    Application::emit_all("external:open", std::move(item));
  }
  windows::show_main_window(app);
}

void Shell::on_exit() {
  if (auto manager = slot.get()) {
    persist_downloads(*manager->store);
    // A password typed or read while the keyring's prompt was open is not lost with the process.
    save_held_back_passwords(*manager->store);
  }
  // The next host finds no stale port and token: it starts the application straight away.
  std::lock_guard lock(bridge_mutex);
  if (bridge_server) bridge_server->remove_bridge_file();
}

}  // namespace velloran::app
