// The update commands: a check against the signed manifest, and the installation that hands
// the verified package to the desktop's package installer and ends the program.
#include <asio/use_awaitable.hpp>

#include "commands/bodies.h"
#include "http/proxy.h"
#include "manager/manager.h"
#include "manager/operations.h"
#include "updater/install.h"

namespace velloran::commands {
namespace {

// Update requests take the way downloads take: behind a proxy there is no other.
updater::UpdateProxy user_proxy(const Manager& m) {
  const Settings settings = *m.store->settings.read();
  return {system_proxy(settings), settings.proxyBypass};
}

}  // namespace

asio::awaitable<Outcome> check_update(std::shared_ptr<Context> c) {
  auto client = updater::build_update_client(updater::built_in_update_settings(), c->options().update_check_time,
                                             user_proxy(*c->m));
  if (auto* error = std::get_if<std::string>(&client)) co_return Outcome::failure(*error);
  auto info = co_await updater::fetch_update_info(std::get<updater::UpdateClient>(client));
  if (auto* error = std::get_if<std::string>(&info)) co_return Outcome::failure(*error);
  co_return Outcome::value(updater::serialize_update_info(std::get<updater::UpdateInfo>(info)));
}

asio::awaitable<Outcome> install_update(std::shared_ptr<Context> c) {
  auto client = updater::build_update_client(updater::built_in_update_settings(), c->options().update_install_time,
                                             user_proxy(*c->m));
  if (auto* error = std::get_if<std::string>(&client)) co_return Outcome::failure(*error);
  Desktop& desktop = c->desktop();
  const std::string type(updater::kPackageType);
  updater::InstallHooks hooks;
  hooks.temp_dir = c->m->tempDir;
  hooks.has_package_handler = [&desktop, type] { return desktop.has_package_installer(type); };
  hooks.shutdown = [m = c->m]() -> asio::awaitable<void> {
    // As at closing: the queue starts nothing more, so the transfers stay stopped until the
    // program is started again.
    m->closing.store(true);
    co_await shutdown_manager(m);
  };
  hooks.hand_over = [&desktop, type](const std::filesystem::path& file) {
    return desktop.open_with_package_installer(type, file.string());
  };
  hooks.exit = [&desktop] { desktop.exit_program(0); };
  const auto error = co_await updater::install_update(std::get<updater::UpdateClient>(client), hooks);
  if (error) co_return Outcome::failure(*error);
  // Still here after the exit request: the page is told the call ended.
  co_return Outcome::null();
}

}  // namespace velloran::commands
