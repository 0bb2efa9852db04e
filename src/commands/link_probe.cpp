#include "commands/link_probe.h"

#include <variant>

#include "categories/categories.h"
#include "commands/bodies.h"
#include "http/client.h"
#include "http/probe.h"
#include "http/request.h"
#include "json/writer.h"
#include "manager/manager.h"
#include "manager/torrent.h"
#include "safe_path/sanitize.h"
#include "validate/link.h"

namespace velloran::commands {
namespace {

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

std::string file_result(const ResponseProbe& probe) {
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
  const std::string href = link.url.href();
  torrent::InfoResult result;
  if (link.url.scheme() == "magnet") {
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

std::string status_text(unsigned status) {
  const auto phrase = reason_phrase(status);
  return std::to_string(status) + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

asio::awaitable<Outcome> probe_link_text(std::shared_ptr<HttpClient> client, std::string user_agent, std::string url,
                                         std::optional<std::string> page_url, bool force_file,
                                         std::optional<MediaProbeSetup> media) {
  const auto parsed = parse_link(url);
  if (const auto* error = std::get_if<LinkError>(&parsed)) co_return Outcome::failure(std::string(link_error_message(*error)));
  const auto& link = std::get<ParsedLink>(parsed);
  if (link.kind == DownloadKind::Torrent) co_return Outcome::failure(std::string(kTorrentProbeMissing));
  if (link.kind == DownloadKind::Media && !force_file) {
    if (!media) co_return Outcome::failure(std::string(kMediaEngineMissing));
    std::vector<std::pair<std::string, std::string>> headers;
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
  auto request = request_headers(fields, href, ByteRange{0, 0}, href);
  auto sent = co_await client->send(std::move(request), std::make_shared<CancelSignal>());
  if (!sent.response) {
    co_return Outcome::failure(request_error_text(sent.error.value_or(RequestError{})));
  }
  const ResponseHead& head = sent.response->head();
  if (head.status < 200 || head.status > 299) co_return Outcome::failure("Server answered " + status_text(head.status));
  auto probe = probe_response(head);
  // A web page may hold a video: the engine is asked about the link itself, and only an answer
  // with something to download makes it a media result.
  if (!force_file && media && probe.content_type && probe.content_type->starts_with("text/html")) {
    sent.response.reset();
    const auto answer = co_await ask_engine(*media, client, user_agent, href, {});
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
  if (const auto* link = std::get_if<ParsedLink>(&parsed); link && link->kind == DownloadKind::Torrent)
    co_return co_await probe_torrent(c->m, *link);
  const Settings settings = *c->m->store->settings.read();
  MediaProbeSetup media{c->m->binDir, c->m->tempDir, media::EngineNetwork::from_settings(settings), {}};
  co_return co_await probe_link_text(c->m->http_client(), settings.userAgent, std::move(url), std::move(page_url),
                                     force_file, std::move(media));
}

}  // namespace velloran::commands
