/*
 * Answers one extension message with one JSON reply, chosen by its "type" member. The simple types
 * are answered in place, while probing and adding have their own coroutines, which check the link
 * before doing anything else with it. An add either goes straight to the manager and is saved
 * before the reply, or is staged for the confirm popup and answered with the staged id. Problems
 * the code expects become failure replies; exceptions are left to the caller.
 */
#include "bridge/handler.h"

#include "bridge/ext_add.h"
#include "bridge/staging.h"
#include "framework/app_identity.h"
#include "manager/operations.h"
#include "media/media.h"
#include "validate/link.h"

namespace velloran::bridge {
namespace {

nlohmann::json failure(std::string_view text) { return nlohmann::json{{"error", text}, {"ok", false}}; }

// The result points into `msg`, so it is valid only while `msg` lives unchanged. A missing key, a
// wrong type and a message that is not an object all give null.
const nlohmann::json* string_member(const nlohmann::json& msg, const char* key) {
  if (!msg.is_object()) return nullptr;
  const auto it = msg.find(key);
  return it != msg.end() && it->is_string() ? &*it : nullptr;
}

asio::awaitable<nlohmann::json> probe(std::shared_ptr<Manager> manager, const nlohmann::json& msg,
                                      const MediaProbe& media_probe) {
  const auto* url_member = string_member(msg, "url");
  const std::string url = url_member ? url_member->get<std::string>() : std::string();
  const auto link = parse_link(url);
  if (!std::holds_alternative<ParsedLink>(link)) co_return failure("invalid link");
  if (!media_probe) co_return failure(media::kEngineMissingSentence);

  ProbeRequest request;
  request.url = std::get<ParsedLink>(link).url.href();
  if (const auto* page = string_member(msg, "pageUrl")) {
    const std::string& p = page->get_ref<const std::string&>();
    // The page is compared with the link as the extension sent it, not with the normalised form. A
    // page that is no valid link is left out without failing the probe.
    if (std::holds_alternative<ParsedLink>(parse_link(p)) && p != url) request.headers.emplace_back("Referer", p);
  }
  if (msg.contains("cookieJar")) {
    auto jar = jar_cookies_from_value(msg.at("cookieJar"));
    // An unreadable cookie list is ignored, and the probe goes on without cookies.
    if (auto* list = std::get_if<std::vector<JarCookie>>(&jar)) request.cookies = std::move(*list);
  }
  request.proxy = manager->store->settings.read()->proxy;
  co_return co_await media_probe(manager, std::move(request));
}

asio::awaitable<nlohmann::json> add(std::shared_ptr<Manager> manager, const EventSink& sink,
                                    const nlohmann::json& msg) {
  auto read = ext_add_from_value(msg);
  auto* ext = std::get_if<ExtAdd>(&read);
  if (!ext) co_return failure("bad add request");
  const auto link = parse_link(ext->url);
  if (const auto* error = std::get_if<LinkError>(&link)) co_return failure(link_error_message(*error));
  // "direct" skips the confirm popup whatever the setting says; "confirm" always shows it, for
  // an add whose click the extension cannot vouch for (a browser that cannot tell it what the
  // page draws over its button): the user then confirms it in our own window, which no page
  // can paint over.
  const bool direct = ext->mode && *ext->mode == "direct";
  const bool confirm = ext->mode && *ext->mode == "confirm";
  // With the setting on, "direct" still gives false; with it off, "confirm" still gives true. A
  // missing mode or any other text leaves the choice to the setting. This is worked out before
  // `*ext` is moved from, since AddRequest does not receive the mode.
  const bool popup = !direct && (confirm || manager->store->settings.read()->showAddPopup);
  AddRequest request = ext_add_to_request(std::move(*ext));
  if (!popup) {
    auto result = add_request(*manager, std::move(request));
    if (!result.download) co_return failure(result.error);
    // The browser gives its own download up on this answer: the add is on disk first.
    co_await run_blocking(manager->runtime.blocking_pool(), [&] {
      // Saving runs on the blocking pool to keep file work off the thread that serves connections.
      // The captured references live in this coroutine's frame, which waits for the result.
      persist_downloads_now(*manager->store);
      return 0;
    });
    co_return nlohmann::json{{"id", result.download->id}, {"ok", true}, {"queued", true}};
  }
  const auto id = stage_browser_add(*manager, std::move(request), sink);
  // This is thrown, not answered, so the bridge server closes the connection without a reply line.
  if (!id) throw std::runtime_error("no random id for a staged add");
  co_return nlohmann::json{{"ok", true}, {"queued", false}, {"staged", *id}};
}

}  // namespace

asio::awaitable<nlohmann::json> handle_extension_message(std::shared_ptr<Manager> manager, EventSink sink,
                                                         nlohmann::json message, MediaProbe media_probe) {
  const auto* type_member = string_member(message, "type");
  const std::string type = type_member ? type_member->get<std::string>() : std::string();
  if (type == "ping") {
    co_return nlohmann::json{{"app", "Velloran"}, {"ok", true}, {"version", framework::kVersion}};
  }
  if (type == "focus") {
    if (sink) sink("app:focus", nullptr);
    co_return nlohmann::json{{"ok", true}};
  }
  if (type == "settings") {
    const Settings s = *manager->store->settings.read();
    co_return nlohmann::json{{"captureAll", s.captureAllTypes},
                             {"captureExtensions", s.captureExtensions},
                             {"excludedSites", s.excludedSites},
                             {"ok", true},
                             {"showVideoButton", s.showVideoButton}};
  }
  // Both helpers take references to this coroutine's parameters. Awaiting them here keeps those
  // alive; starting them detached would leave the references dangling.
  if (type == "probe") co_return co_await probe(manager, message, media_probe);
  if (type == "add") co_return co_await add(manager, sink, message);
  co_return failure("unknown message");
}

}  // namespace velloran::bridge
