/*
 * Runs the engine once for a page and gives back either its MediaInfo or a sentence saying why
 * there is none. The child's output is gathered line by line, its result is judged in a fixed
 * order, and only then is the document parsed. After that, a few formats without a size are asked
 * for at their servers, by tasks that share a counter and a wakeup with the waiting coroutine. A
 * size request that fails leaves its format as it was and does not fail the probe.
 */
#include <atomic>
#include <map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "http/client.h"
#include "http/request.h"
#include "log/log.h"
#include "media/command_line.h"
#include "media/engine_error.h"
#include "media/engine_start.h"
#include "media/media.h"
#include "platform/async_child.h"
#include "runtime/wakeup.h"
#include "strings/ascii_case.h"

namespace velloran::media {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxSizeRequests = 6;
// The engine's description of one page is read whole up to this size.
constexpr std::size_t kMaxDocument = std::size_t{64} << 20;
// The figure in this sentence repeats kMaxDocument, so the two have to be changed together.
constexpr std::string_view kDocumentTooLong =
    "The video engine's description of this page is larger than 64 MiB, too large to read.";

// The size of one direct format from its server's answer, without its body.
asio::awaitable<std::optional<std::uint64_t>> ask_size(std::shared_ptr<HttpClient> client, std::string url,
                                                       std::vector<std::pair<std::string, std::string>> headers,
                                                       std::string user_agent, std::shared_ptr<CancelSignal> cancel) {
  RequestFields fields;
  fields.user_agent = std::move(user_agent);
  // Lower-cased names make "Referer" and "referer" one key, with the later value winning.
  for (auto& [name, value] : headers) fields.headers[ascii_lower(name)] = value;
  auto request = request_headers(fields, url, std::nullopt, url);
  if (!request.refused.empty()) co_return std::nullopt;
  request.head = true;
  auto sent = co_await client->send(std::move(request), cancel);
  if (!sent.response) co_return std::nullopt;
  const auto& head = sent.response->head();
  // The length of a 206 answer covers only a part of the file, so it cannot stand for the whole
  // size.
  if (head.status < 200 || head.status > 299 || head.status == 206) co_return std::nullopt;
  auto length = head.header("content-length");
  if (!length) co_return std::nullopt;
  std::string_view digits = *length;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // The largest number of 19 digits is below 2^64 (about 1.8e19), so the sum below cannot
  // overflow; with 20 digits it could.
  if (digits.empty() || digits.size() > 19) co_return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') co_return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // A length of zero is treated as unknown, not as an empty file.
  if (n == 0) co_return std::nullopt;
  co_return n;
}

// Exact sizes for up to six direct video formats whose size the engine did not know, asked all
// at once; whatever has not answered by `deadline` is given up.
asio::awaitable<void> fill_sizes(MediaInfo& info, const json& d, const ProbeRequest& request,
                                 std::chrono::steady_clock::time_point deadline) {
  if (!request.client || info.formats.empty()) co_return;
  // Format id to address, for plain HTTP downloads only. When an id comes twice, the later address
  // stays.
  std::map<std::string, std::string> direct;
  if (d.is_object() && d.contains("formats") && d["formats"].is_array())
    for (const auto& f : d["formats"]) {
      const auto protocol = text_field(f, "protocol");
      const auto id = text_field(f, "format_id");
      const auto url = text_field(f, "url");
      if (protocol && (*protocol == "http" || *protocol == "https") && id && url) direct[*id] = *url;
    }
  struct Candidate {
    std::size_t position;
    std::string url;
  };
  std::vector<Candidate> candidates;
  // The limit counts requests to be made, so formats that need none do not use it up; the list's
  // order decides which are asked.
  for (std::size_t i = 0; i < info.formats.size() && candidates.size() < kMaxSizeRequests; ++i) {
    const auto& f = info.formats[i];
    // An estimated size also counts as a size here, so such a format is not asked about.
    if (f.kind != "video" || f.size) continue;
    if (const auto it = direct.find(f.id); it != direct.end()) candidates.push_back({i, it->second});
  }
  if (candidates.empty()) co_return;

  // Held by shared_ptr in each task as well, because the last one still calls notify() after its
  // count has reached zero, when the waiting side may already have gone on.
  struct Shared {
    explicit Shared(const asio::any_io_executor& ex) : wake(ex) {}
    Wakeup wake;
    std::atomic<std::size_t> left{0};
    std::vector<std::optional<std::uint64_t>> sizes;
  };
  const auto executor = co_await asio::this_coro::executor;
  auto shared = std::make_shared<Shared>(executor);
  // Set in full before the first task starts; counting up along the way could let an early
  // finisher reach zero too soon.
  shared->left = candidates.size();
  // Sized once, before any task runs: each then writes its own slot, and the vector does not move
  // under them.
  shared->sizes.resize(candidates.size());
  auto cancel = std::make_shared<CancelSignal>();
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    // The lambda captures nothing and takes all it needs as parameters, which are kept in the
    // coroutine's frame. Captures would live in the temporary lambda object, gone before the task
    // ends.
    asio::co_spawn(
        executor,
        [](std::shared_ptr<Shared> s, std::size_t k, std::shared_ptr<HttpClient> client, std::string url,
           std::vector<std::pair<std::string, std::string>> headers, std::string ua,
           std::shared_ptr<CancelSignal> cancel) -> asio::awaitable<void> {
          try {
            s->sizes[k] = co_await ask_size(client, std::move(url), std::move(headers), std::move(ua), cancel);
          } catch (...) {
          }
          // Reached after an exception too. A task that did not count down would leave the wait
          // below without an end.
          if (--s->left == 0) s->wake.notify();
        }(shared, k, request.client, candidates[k].url, request.headers, request.user_agent, cancel),
        asio::detached);
  }
  while (shared->left.load() > 0) {
    if (co_await shared->wake.wait_until(deadline) == Wakeup::Result::timed_out) {
      // Cancelling is not the end of the wait: the tasks still have to count down, and this second
      // wait has no time limit. Sizes that arrived before the deadline are kept.
      cancel->cancel();
      while (shared->left.load() > 0) (void)co_await shared->wake.wait();
    }
  }
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    if (!shared->sizes[k]) continue;
    auto& f = info.formats[candidates[k].position];
    f.size = shared->sizes[k];
    f.sizeIsEstimate = false;
  }
}

}  // namespace

// Both arguments are taken by value, so they stay alive in the coroutine's frame while it is
// suspended.
asio::awaitable<ProbeOutcome> probe_media(ProbeRequest request, MediaTimes times) {
  // One deadline for everything the probe waits for: the engine and the size requests.
  const auto deadline = std::chrono::steady_clock::now() + times.probe_limit;
  if (const auto problem = engine_start_problem(request.engine))
    co_return ProbeOutcome{std::string(kCouldNotStartEngine) + *problem};
  // Declared here so that the folder object outlives the child that works in it.
  PrivateFolder cwd(request.temp_dir);
  auto command = engine_command(request.engine, request.network, cwd.path());
  command.args = probe_arguments(request);
  std::string out;
  std::string err;
  bool too_long = false;
  platform::AsyncChildOptions options;
  // The child gets the full limit as a duration, while the size requests get what is left until
  // the time point above: with a limit of 30 s and an engine run of 25 s, about 5 s.
  options.deadline = times.probe_limit;
  // The document is one line; a long page's (every fragment of a three-hour stream) is several
  // MiB, and a cut inside it would break it.
  options.line_limit = kMaxDocument;
  // Captures locals by reference, which holds because the run is awaited in this same function.
  options.on_line = [&](platform::ChildStream stream, std::string_view line) {
    if (stream == platform::ChildStream::out) {
      // Once set, it stays set, so a short line after a dropped one is not appended to a document
      // with a gap. The >= leaves room for the newline.
      too_long = too_long || out.size() + line.size() >= kMaxDocument;
      if (too_long) return;
      out.append(line);
      out.push_back('\n');
    } else if (err.size() < 65'536) {
      // The size is tested before the line is added, so the last line is kept whole and may pass
      // the limit. The start of the output is kept, not its end.
      err.append(line);
      err.push_back('\n');
    }
  };
  const auto result = co_await platform::run_child_async(std::move(command), std::move(options));
  if (!result.started) co_return ProbeOutcome{std::string(kCouldNotStartEngine) + result.start_error};
  // A timeout is reported ahead of the exit code, so it gets its own sentence.
  if (result.timed_out) co_return ProbeOutcome{std::string("Reading the video page took too long")};
  if (const auto reason = guard_exec_failure(result, err, request.engine))
    co_return ProbeOutcome{std::string(kCouldNotStartEngine) + *reason};
  if (result.exit_code != 0) co_return ProbeOutcome{friendly_engine_error(err, request.network.proxy_name())};
  // Comes before parsing, as a document with lines left out would otherwise be reported as
  // unexpected output.
  if (too_long) co_return ProbeOutcome{std::string(kDocumentTooLong)};
  json d;
  try {
    // Empty output after a successful exit also ends in the handler below, since it is no JSON
    // value.
    d = parse_engine_document(out);
  } catch (const json::exception& e) {
    co_return ProbeOutcome{std::string("Unexpected video engine output: ") + e.what()};
  }
  auto info = read_media_info(d, request.url);
  // Takes the parsed document too, because the formats' addresses are read from it.
  co_await fill_sizes(info, d, request, deadline);
  co_return ProbeOutcome{std::move(info)};
}

}  // namespace velloran::media
