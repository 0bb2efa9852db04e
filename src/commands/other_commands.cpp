// The page grabber command, and the commands whose bodies come with later parts of the program.
#include "commands/bodies.h"
#include "grabber/grabber.h"
#include "grabber/page_fetcher.h"
#include "http/proxy.h"
#include "manager/manager.h"
#include "manager/torrent.h"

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
  // The proxy and bypass list exactly as downloads take them.
  auto route = curl_proxy(settings);
  client.proxy = std::move(route.proxy);
  client.no_proxy = std::move(route.no_proxy);
  client.total_time = c.options().grab_request_time;
  auto outcome = velloran::grab_site(request, curl_page_fetcher(client), c.options().grab);
  if (!outcome.ok) return Outcome::failure(outcome.error);
  return Outcome::value(serialize_grabbed_files(outcome.files));
}

Outcome open_torrent_file(Context& c) {
  const Args args = c.args();
  const std::string path = args.text("path");
  auto opened = velloran::open_torrent_file(*c.m, path);
  if (!opened.json) return Outcome::failure(opened.error);
  return Outcome::value(std::move(*opened.json));
}

Outcome not_built_yet(Context& c) {
  return Outcome::failure("The command " + c.call.name + " is not available in this build yet");
}

}  // namespace velloran::commands
