// A process that does one thing to the list and can die the moment it tells of it, for the tests
// of what a kill leaves on disk. Usage:
//   manager_told_worker add <data folder> <download folder> <url>       killed as the add is announced
//   manager_told_worker remove <data folder> <download folder> <id>     killed as the removal is announced
//   manager_told_worker remove-slowly <data folder> <download folder> <id>  prints "removed" once done
//   manager_told_worker fetch <data folder> <download folder> <url...>  one batch of adds, runs on
//   manager_told_worker kept-file <data folder> <download folder> <url>  fetches the link, removes
//                                        it with its file, fetches it again into the freed name,
//                                        removes that keeping its file, and dies before a full save
//   manager_told_worker fetch-named <data folder> <download folder> <url...>  the same, killed as
//                                        the first finished file takes its name
// "add-no-room" and "remove-no-room" do as "add" and "remove" on a disk that takes no byte more
// once the manager has started: a refused change prints its answer and exits with 5.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <string_view>
#include <iostream>
#include <string>
#include <thread>

#include "worker_config.h"

using namespace velloran;

namespace {
std::atomic<bool> kill_at_final_name{false};
}  // namespace

// The program's moves of finished files come through here: with fetch-named the process dies
// the moment the first one has its final name, before the job can commit its end.
extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  const auto result = static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
  if (result == 0 && kill_at_final_name && !std::string_view(to).ends_with(".vlpart")) ::raise(SIGKILL);
  return result;
}

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  std::string mode = argv[1];
  const bool no_room = mode.ends_with("-no-room");
  if (no_room) mode.resize(mode.size() - 8);
  Runtime runtime(3, 2);
  auto config = testing::worker_config(argv[2], argv[3], runtime, 1);
  auto store = config.store;
  const std::string killed_at = mode == "add" ? "download:upsert" : mode == "remove" ? "download:removed" : "";
  config.events = [killed_at](std::string_view name, const nlohmann::json&) {
    if (!killed_at.empty() && name == killed_at) ::raise(SIGKILL);
  };
  auto manager = Manager::create(std::move(config));
  if (no_room) {
    // Every write that would make a file longer fails (EFBIG), as on a full disk.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = 0;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  if (mode == "add") {
    AddRequest req;
    req.url = argv[4];
    req.startPaused = true;
    const auto added = add_request(*manager, std::move(req));
    if (!added.download) {
      std::cout << added.error << std::endl;
      return 5;
    }
    persist_downloads_now(*store);
    return 3;  // the announcement never came
  }
  if (mode == "remove" || mode == "remove-slowly") {
    auto done = asio::co_spawn(runtime.new_strand(), remove_download(manager, argv[4], true), asio::use_future);
    if (const auto refused = done.get()) {
      std::cout << *refused << std::endl;
      return no_room ? 5 : 4;
    }
    std::cout << "removed" << std::endl;
    return mode == "remove" ? 3 : 0;
  }
  if (mode == "kept-file") {
    const auto fetch = [&]() -> std::optional<Download> {
      AddRequest req;
      req.url = argv[4];
      const auto added = add_request(*manager, std::move(req));
      if (!added.download) return std::nullopt;
      for (int i = 0; i < 3000; ++i) {
        const auto now = find_download(*store, added.download->id);
        if (now && now->status == DownloadStatus::Completed) return now;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return std::nullopt;
    };
    const auto remove = [&](const std::string& id, bool with_file) {
      return asio::co_spawn(runtime.new_strand(), remove_download(manager, id, with_file), asio::use_future).get();
    };
    const auto first = fetch();
    if (!first || remove(first->id, true)) return 3;
    const auto second = fetch();
    if (!second || remove(second->id, false)) return 3;
    std::cout << second->fileName << std::endl;
    ::raise(SIGKILL);
  }
  if (mode == "fetch" || mode == "fetch-named") {
    kill_at_final_name = mode == "fetch-named";
    auto stop = std::make_shared<CancelSignal>();
    asio::co_spawn(runtime.new_strand(), run_tick_loop(manager, stop), asio::detached);
    // One batch, as a list import or a page's many links add it.
    std::vector<std::string> ids;
    std::uint64_t after = 0;
    for (int i = 4; i < argc; ++i) {
      AddRequest req;
      req.url = argv[i];
      auto added = add_request(*manager, std::move(req), std::nullopt, false);
      if (!added.download) return 3;
      ids.push_back(added.download->id);
      after = std::max(after, added.after);
    }
    commit_journal(*store, after);
    announce_added(*manager, ids);
    start_queued(*manager);
    std::cout << "running" << std::endl;
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return 2;
}
