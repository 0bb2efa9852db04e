#include "torrent/session.h"

#include <mutex>

#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "runtime/runtime.h"
#include "runtime/wakeup.h"
#include "torrent/engine.h"

namespace velloran::torrent {
namespace {

// One result handed from a callback (any thread) to the awaiting coroutine.
template <typename T>
struct Handoff {
  std::mutex mutex;
  std::optional<T> value;
  std::optional<Wakeup> wake;

  void give(T v) {
    {
      std::lock_guard lock(mutex);
      if (value) return;
      value = std::move(v);
    }
    wake->notify();
  }
  std::optional<T> take() {
    std::lock_guard lock(mutex);
    return value;
  }
};

}  // namespace

Session::Session(std::shared_ptr<Engine> e, TorrentTimes t, Runtime& r)
    : times(t), engine(std::move(e)), runtime(r) {}

Session::~Session() = default;

std::shared_ptr<Session> Session::start(const SessionOptions& options, TorrentTimes times, Runtime& runtime,
                                        std::string& error) {
  auto engine = Engine::create(options, times, error);
  if (!engine) return nullptr;
  auto session = std::make_shared<Session>(engine, times, runtime);
  // The engine calls this on its own thread: post, never handle alerts there. The strand lives
  // only in this callback, which the engine drops when it closes: nothing of ours keeps an
  // executor of the blocking pool after the session has stopped (the pool may be gone before
  // the last owner of the session lets go of it).
  std::weak_ptr<Engine> weak = engine;
  auto strand = asio::make_strand(runtime.blocking_pool());
  engine->set_wake([weak, strand] {
    asio::post(strand, [weak] {
      if (auto e = weak.lock()) e->handle_alerts();
    });
  });
  asio::post(strand, [weak] {
    if (auto e = weak.lock()) e->handle_alerts();
  });
  return session;
}

asio::awaitable<AddOutcome> Session::add(AddSpec spec) {
  if (stopped)
    co_return AddOutcome{AddOutcome::Kind::failed, {}, {}, error_sentence(TorrentError::session_stopped),
                         TorrentError::session_stopped};
  // By reference: this frame holds the request across the wait (lambdas that own their captures are
  // destroyed twice by this compiler's coroutine frames).
  co_return co_await run_blocking(runtime.blocking_pool(), [&] { return engine->add(spec); });
}

asio::awaitable<void> Session::remove(std::string info_hash, bool delete_files) {
  if (stopped) co_return;
  auto handoff = std::make_shared<Handoff<bool>>();
  handoff->wake.emplace(co_await asio::this_coro::executor);
  engine->remove(info_hash, delete_files, [handoff] { handoff->give(true); });
  (void)co_await handoff->wake->wait_until(Wakeup::Clock::now() + times.delete_wait);
}

asio::awaitable<InfoResult> Session::fetch_metadata(std::string magnet) {
  if (stopped)
    co_return InfoResult{std::nullopt, error_sentence(TorrentError::session_stopped), TorrentError::session_stopped};
  auto handoff = std::make_shared<Handoff<InfoResult>>();
  handoff->wake.emplace(co_await asio::this_coro::executor);
  const auto id = engine->fetch_metadata(magnet, [handoff](InfoResult r) { handoff->give(std::move(r)); });
  const auto got = co_await handoff->wake->wait_until(Wakeup::Clock::now() + times.metadata_limit);
  if (got == Wakeup::Result::timed_out) engine->cancel_fetch(id);
  if (auto v = handoff->take()) co_return std::move(*v);
  co_return InfoResult{std::nullopt, error_sentence(TorrentError::metadata_timeout), TorrentError::metadata_timeout};
}

asio::awaitable<void> Session::stop() {
  if (stopped.exchange(true)) co_return;
  auto handoff = std::make_shared<Handoff<bool>>();
  handoff->wake.emplace(co_await asio::this_coro::executor);
  engine->save_all([handoff] { handoff->give(true); });
  (void)co_await handoff->wake->wait_until(Wakeup::Clock::now() + times.save_wait);
  co_await run_blocking(runtime.blocking_pool(), [&] {
    engine->close();
    return 0;
  });
}

std::optional<TorrentSnapshot> Session::stats(std::string_view info_hash, std::uint64_t files_known) {
  if (stopped) return std::nullopt;
  return engine->stats(info_hash, files_known);
}
std::shared_ptr<void> Session::watch(std::string_view info_hash, std::function<void()> changed) {
  if (stopped) return nullptr;
  const auto id = engine->watch(info_hash, std::move(changed));
  if (id == 0) return nullptr;
  struct Watching {
    std::weak_ptr<Engine> engine;
    std::uint64_t id = 0;
    ~Watching() {
      if (const auto e = engine.lock()) e->unwatch(id);
    }
  };
  auto watching = std::make_shared<Watching>();
  watching->engine = engine;
  watching->id = id;
  return watching;
}
void Session::pause(std::string_view info_hash) {
  if (!stopped) engine->pause(info_hash);
}
void Session::resume_if_paused(std::string_view info_hash) {
  if (!stopped) engine->resume_if_paused(info_hash);
}
InfoResult Session::info_for_bytes(std::string_view bytes) {
  if (stopped) return {std::nullopt, error_sentence(TorrentError::session_stopped), TorrentError::session_stopped};
  return engine->info_for_bytes(bytes);
}
void Session::set_limits(std::uint64_t download, std::uint64_t upload) {
  if (!stopped) engine->set_limits(download, upload);
}

void Session::set_proxy(const TorrentProxy& proxy) {
  if (!stopped) engine->set_proxy(proxy);
}
void Session::checkpoint() {
  if (!stopped) engine->checkpoint();
}

}  // namespace velloran::torrent
