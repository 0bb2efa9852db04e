// The network settings in effect (the HTTP client, the torrent session's proxy) and the proxy
// password that the keyring has not handed over yet.
#include <asio/this_coro.hpp>

#include "http/client.h"
#include "http/proxy.h"
#include "log/log.h"
#include "manager/operations.h"
#include "manager/torrent.h"
#include "runtime/wakeup.h"
#include "url/url.h"
#include "manager/manager_log.h"

namespace velloran {

namespace {

using manager_log::logger;

std::string no_proxy_text(const std::string& bypass) {
  std::string out;
  for (const auto& host : split_bypass_list(bypass)) out += (out.empty() ? "" : ",") + host;
  return out;
}

void wake_password_waiters(Manager& manager) {
  std::lock_guard lock(manager.password_waiters_mutex);
  for (auto& [id, wake] : manager.password_waiters) wake();
}

// Registration of one waiter for the lifetime of the object.
class PasswordWaiter {
 public:
  PasswordWaiter(Manager& manager, std::function<void()> wake) : manager_(manager) {
    std::lock_guard lock(manager_.password_waiters_mutex);
    id_ = manager_.next_password_waiter++;
    manager_.password_waiters.emplace(id_, std::move(wake));
  }
  ~PasswordWaiter() {
    std::lock_guard lock(manager_.password_waiters_mutex);
    manager_.password_waiters.erase(id_);
  }
  PasswordWaiter(const PasswordWaiter&) = delete;
  PasswordWaiter& operator=(const PasswordWaiter&) = delete;

 private:
  Manager& manager_;
  std::uint64_t id_ = 0;
};

}  // namespace

std::string_view waiting_password(Manager& manager, const Download& record) {
  if (manager.keyring_answered.load()) return {};
  const Settings settings = *manager.store->settings.read();
  const auto& waiting = manager.store->waitingPasswords;
  // Without a user no password is sent; without a proxy that applies, nothing goes to one. A file
  // from a host on the bypass list is fetched around the proxy; a video's page is not all it
  // fetches: its streams come from hosts of their own.
  if (settings.proxyPass.empty() && !settings.proxyUser.empty() && !curl_proxy(settings).proxy.empty()) {
    const auto url = record.kind == DownloadKind::Http ? Url::parse(record.url) : std::nullopt;
    if (!url || !bypasses(normalize_bypass_list(settings.proxyBypass), url->hostname())) {
      std::lock_guard save(manager.store->saveLock);
      if (waiting.proxy_password(settings)) return kWaitingForProxyPassword;
    }
  }
  // A site login goes with a file's requests, unless the download brings its own.
  if (record.kind != DownloadKind::Http || record.headers.contains("authorization")) return {};
  const auto* login = site_login_for(settings.siteLogins, record.url);
  if (!login || !login->password.empty()) return {};
  std::lock_guard save(manager.store->saveLock);
  return waiting.login(login->site, login->user) ? kWaitingForSitePassword : std::string_view();
}

void apply_network_settings(Manager& manager) {
  apply_torrent_settings(manager);
  const Settings now = *manager.store->settings.read();
  const std::string proxy = system_proxy(ProxySettings{now.proxyMode, now.proxy, now.proxyUser, now.proxyPass});
  if (auto client = build_http_client(shared_transfer_engine(), proxy, no_proxy_text(now.proxyBypass)))
    manager.set_http_client(std::move(client));
  wake_password_waiters(manager);
}

void note_keyring_answer(Manager& manager) {
  manager.keyring_answered = true;
  apply_network_settings(manager);
}

asio::awaitable<bool> wait_for_keyring_password(Manager& manager, const Download& record,
                                                std::shared_ptr<CancelSignal> cancel) {
  if (record.kind == DownloadKind::Torrent) co_return !cancel->is_cancelled();
  std::string shown(waiting_password(manager, record));
  if (shown.empty()) co_return !cancel->is_cancelled();
  logger()->info("download {} waits for the keyring to hand over a password", record.id);
  const auto show = [&](const std::string& text) {
    (void)update_and_announce(manager, record.id, [&](Download& d) {
      if (is_active(d.status)) d.error = text;
    });
  };
  show(shown);
  Wakeup wake(co_await asio::this_coro::executor);
  {
    PasswordWaiter waiter(manager, [wake]() mutable { wake.notify(); });
    CancelRegistration on_cancel(cancel, [wake]() mutable { wake.notify(); });
    while (!cancel->is_cancelled()) {
      std::string now(waiting_password(manager, record));
      if (now.empty()) break;
      // The proxy's password came (typed) while the site's still waits, or the other way round.
      if (now != shown) {
        shown = std::move(now);
        show(shown);
      }
      (void)co_await wake.wait();
    }
  }
  // A pause or removal meanwhile has put its own text on the record.
  (void)update_and_announce(manager, record.id, [&](Download& d) {
    if (d.error == shown) d.error.reset();
  });
  co_return !cancel->is_cancelled();
}

}  // namespace velloran
