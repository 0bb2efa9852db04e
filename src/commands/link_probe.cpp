/*
 * Finds out what a link leads to and answers with JSON text for torrent details, media details or
 * a plain file. The command reads its arguments, handles torrent links through the manager, and
 * hands everything else to probe_link_text. That function asks the engine about media links and
 * otherwise sends an HTTP request for one byte. An HTML answer leads to a second question, to the
 * engine, before the link is reported as a file.
 */
#include "commands/link_probe.h"

#include <variant>

#include "categories/categories.h"
#include "commands/bodies.h"
#include "http/client.h"
#include "http/probe.h"
#include "http/request.h"
#include "http/status_text.h"
#include "json/writer.h"
#include "manager/manager.h"
#include "manager/torrent.h"
#include "safe_path/sanitize.h"
#include "validate/link.h"

namespace velloran::commands {
namespace {

std::string file_result(const ResponseProbe& probe) {
  // A response that gives no file name is reported as "download". The cleaned name, not the raw
  // one, also decides the category below.
  const std::string name = sanitize_file_name(probe.file_name.value_or("download"));
  std::optional<std::string_view> mime;
  if (probe.content_type) mime = *probe.content_type;
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("type");
  w.string("file");
  w.key("kind");
  w.string("http");
  w.key("url");
  w.string(probe.final_url);
  w.key("fileName");
  w.string(name);
  w.key("size");
  w.optional_u64(probe.total);
  w.key("resumable");
  w.boolean(probe.resumable);
  w.key("mime");
  w.optional_string(probe.content_type);
  w.key("category");
  w.string(to_text(category_of(name, mime)));
  w.end_object();
  return out;
}

// The torrent branch: a magnet's metadata through the session, a .torrent link's body parsed.
asio::awaitable<Outcome> probe_torrent(std::shared_ptr<Manager> manager, const ParsedLink& link) {
  // The link is a reference held across the awaits, so the caller must keep it alive until this
  // ends. probe_link does: it awaits with the parsed link in its own frame.
  const std::string href = link.url.href();
  torrent::InfoResult result;
  if (link.url.scheme() == "magnet") {
    // The last argument tells the two inputs apart: false for a magnet address, true for the bytes
    // of a .torrent file.
    result = co_await fetch_torrent_metadata(manager, href, false);
  } else {
    auto fetched = co_await fetch_torrent_link(manager->http_client(), href);
    if (!fetched.bytes) co_return Outcome::failure(fetched.error);
    result = co_await fetch_torrent_metadata(manager, std::move(*fetched.bytes), true);
  }
  if (!result.info) co_return Outcome::failure(result.error);
  co_return Outcome::value(torrent_info_json(*result.info, true));
}

// The engine's answer for a page; none when the engine is absent.
asio::awaitable<std::optional<media::ProbeOutcome>> ask_engine(const MediaProbeSetup& setup,
                                                               std::shared_ptr<HttpClient> client,
                                                               const std::string& user_agent, std::string url,
                                                               std::vector<std::pair<std::string, std::string>> headers) {
  const auto engine = media::find_tool_binary(media::kEngineName, setup.bin_dir);
  // An absent engine is kept apart from one that ran and failed, whose sentence is inside the
  // ProbeOutcome; for a media link the two give different messages.
  if (!engine) co_return std::nullopt;
  media::ProbeRequest request;
  request.engine = *engine;
  request.network = setup.network;
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.temp_dir = setup.temp_dir;
  request.client = std::move(client);
  request.user_agent = user_agent;
  co_return co_await media::probe_media(std::move(request), setup.times);
}

}  // namespace

std::string status_text(unsigned status) { return http_status_text(status); }

asio::awaitable<Outcome> probe_link_text(std::shared_ptr<HttpClient> client, std::string user_agent, std::string url,
                                         std::optional<std::string> page_url, bool force_file,
                                         std::optional<MediaProbeSetup> media) {
  const auto parsed = parse_link(url);
  if (const auto* error = std::get_if<LinkError>(&parsed)) co_return Outcome::failure(std::string(link_error_message(*error)));
  const auto& link = std::get<ParsedLink>(parsed);
  // probe_link takes torrent links out before calling here, so this answers direct callers; there
  // is no Manager here to fetch metadata with.
  if (link.kind == DownloadKind::Torrent) co_return Outcome::failure(std::string(kTorrentProbeMissing));
  // With force_file a media link goes down the HTTP path too, and the HTML check further on is
  // skipped as well.
  if (link.kind == DownloadKind::Media && !force_file) {
    if (!media) co_return Outcome::failure(std::string(kMediaEngineMissing));
    std::vector<std::pair<std::string, std::string>> headers;
    // The page address is sent only if it parses as a link itself; otherwise the engine is asked
    // without a Referer.
    if (page_url && std::holds_alternative<ParsedLink>(parse_link(*page_url))) headers.emplace_back("Referer", *page_url);
    auto answer = co_await ask_engine(*media, client, user_agent, link.url.href(), std::move(headers));
    if (!answer) co_return Outcome::failure(std::string(kMediaEngineMissing));
    if (const auto* error = std::get_if<std::string>(&*answer)) co_return Outcome::failure(*error);
    co_return Outcome::value(media::media_probe_json(std::get<media::MediaInfo>(*answer)));
  }

  RequestFields fields;
  fields.user_agent = user_agent;
  if (page_url) fields.headers["referer"] = *page_url;
  const std::string href = link.url.href();
  // Both ends of a byte range are inclusive, so 0 to 0 is one byte. A server that honours it can
  // still tell the full size, as in "Content-Range: bytes 0-0/5000".
  auto request = request_headers(fields, href, ByteRange{0, 0}, href);
  auto sent = co_await client->send(std::move(request), std::make_shared<CancelSignal>());
  if (!sent.response) {
    co_return Outcome::failure(request_error_text(sent.error.value_or(RequestError{})));
  }
  const ResponseHead& head = sent.response->head();
  // Both 206 and a plain 200 from a server that ignores the range pass; a 404 becomes "Server
  // answered 404 Not Found".
  if (head.status < 200 || head.status > 299) co_return Outcome::failure("Server answered " + status_text(head.status));
  // head refers into the response, so what is needed later is taken into probe now; head must not
  // be used after the reset below.
  auto probe = probe_response(head);
  // A web page may hold a video: the engine is asked about the link itself, and only an answer
  // with something to download makes it a media result.
  if (!force_file && media && probe.content_type && probe.content_type->starts_with("text/html")) {
    // Let go before the wait, so the HTTP response is not held for as long as the engine runs.
    sent.response.reset();
    const auto answer = co_await ask_engine(*media, client, user_agent, href, {});
    // No engine, an engine error, or an answer with no formats that is not a playlist all fall
    // through to the file result.
    if (answer)
      if (const auto* info = std::get_if<media::MediaInfo>(&*answer); info && (!info->formats.empty() || info->isPlaylist))
        co_return Outcome::value(media::media_probe_json(*info));
  }
  co_return Outcome::value(file_result(probe));
}

asio::awaitable<Outcome> probe_link(std::shared_ptr<Context> c) {
  const Args args = c->args();
  std::string url = args.text("url");
  auto page_url = args.optional_text("pageUrl");
  const bool force_file = args.optional_boolean("forceFile").value_or(false);
  const auto parsed = parse_link(url);
  // A link that does not parse is not refused here: probe_link_text parses the text again and
  // returns the error sentence.
  if (const auto* link = std::get_if<ParsedLink>(&parsed); link && link->kind == DownloadKind::Torrent)
    co_return co_await probe_torrent(c->m, *link);
  // A copy, so that nothing returned by settings.read() is held while the probe waits.
  const Settings settings = *c->m->store->settings.read();
  MediaProbeSetup media{c->m->binDir, c->m->tempDir, media::EngineNetwork::from_settings(settings), {}};
  co_return co_await probe_link_text(c->m->http_client(), settings.userAgent, std::move(url), std::move(page_url),
                                     force_file, std::move(media));
}

}  // namespace velloran::commands
