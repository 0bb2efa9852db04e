// The page grabber command, and the commands whose bodies come with later parts of the program.
#include "commands/bodies.h"
#include "grabber/grabber.h"
#include "grabber/page_fetcher.h"
#include "http/proxy.h"
#include "manager/manager.h"

namespace velloran::commands {

Outcome grab_site(Context& c) {
  const Args args = c.args();
  GrabRequest request;
  request.url = args.text("url");
  request.depth = args.u32("depth");
  request.sameSite = args.boolean("sameSite");
  request.types = args.text("types");
  const Settings settings = *c.m->store->settings.read();
  PageClientOptions client;
  client.user_agent = settings.userAgent;
  client.proxy = system_proxy(ProxySettings{settings.proxyMode, settings.proxy, settings.proxyUser, settings.proxyPass});
  for (const auto& host : split_bypass_list(settings.proxyBypass)) client.no_proxy += (client.no_proxy.empty() ? "" : ",") + host;
  client.total_time = c.options().grab_request_time;
  auto outcome = velloran::grab_site(request, curl_page_fetcher(client), c.options().grab);
  if (!outcome.ok) return Outcome::failure(outcome.error);
  return Outcome::value(serialize_grabbed_files(outcome.files));
}

Outcome not_built_yet(Context& c) {
  const std::string& name = c.call.name;
  const Args args = c.args();
  // Arguments are still checked, so the page learns of a wrong call now rather than later.
  if (name == "open_torrent_file") {
    (void)args.text("path");
    return Outcome::failure("Opening .torrent files is not available yet: this build has no BitTorrent engine");
  }
  if (name == "check_update" || name == "install_update") {
    return Outcome::failure("Updates cannot be checked in this build: it is updated by its package");
  }
  return Outcome::failure("The command " + name + " is not available in this build yet");
}

}  // namespace velloran::commands
