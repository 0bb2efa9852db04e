// The engine as a child of the manager: what it holds of the program, which processes a video run
// ends before its own, and what a start removes of runs that never ended.
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "manager/media_transfer.h"
#include "manager_fixture.h"
#include "media/media.h"
#include "platform/child_process.h"
#include "platform/process_table.h"
#include "store/download_id.h"
#include "support/processes.h"

using namespace std::chrono_literals;
using namespace velloran;
using namespace velloran::testing;

namespace {

namespace fs = std::filesystem;

std::size_t sockets_in(const std::map<int, std::string>& descriptors) {
  return static_cast<std::size_t>(std::count_if(descriptors.begin(), descriptors.end(),
                                                [](const auto& d) { return d.second.starts_with("socket:"); }));
}

class EngineChildren : public ManagerFixture {
 protected:
  fs::path engine() const { return data / "bin" / "yt-dlp"; }
  void write_engine(const std::string& body) {
    fs::create_directories(engine().parent_path());
    std::ofstream(engine()) << "#!/bin/sh\n" << body;
    fs::permissions(engine(), fs::perms::owner_all);
  }
  Download media_record() {
    Download record;
    record.id = new_download_id();
    record.kind = DownloadKind::Media;
    record.url = "https://video.example/watch?v=1";
    record.dir = downloads.string();
    record.fileName = "clip.mp4";
    return record;
  }
  std::future<TransferOutcome> run(const Download& record, std::shared_ptr<CancelSignal> cancel) {
    return asio::co_spawn(runtime.new_strand(), run_media_transfer(record, manager, std::move(cancel)),
                          asio::use_future);
  }
};

}  // namespace

// An engine of ours left running in the work folder ends, with its group, before the run starts
// its own; the user's `find -P <work folder>` and the process beside it in its group outlive the
// run.
TEST_F(EngineChildren, AVideoRunEndsOnlyOurEngineLeftInItsFolder) {
  start_manager();
  write_engine("out=\"\"; prev=\"\"\nfor a in \"$@\"; do\n"
               "  if [ \"$prev\" = \"-P\" ] && [ -z \"$out\" ]; then out=\"$a\"; fi; prev=\"$a\"\ndone\n"
               "printf data > \"$out/video.mp4\"; echo \"VLFILE $out/video.mp4\"\n");
  const auto record = media_record();
  const auto work = path_for_id(manager->tempDir, record.id);
  ASSERT_TRUE(work);
  fs::create_directories(*work);
  const auto stale = root / "stale-engine";
  std::ofstream(stale) << "#!/bin/sh\n/bin/sleep 60 &\nexec /bin/sleep 61\n";
  fs::permissions(stale, fs::perms::owner_all);
  std::string error;
  auto left = platform::ChildProcess::spawn(media::engine_command(stale, {}, *work), error);
  ASSERT_TRUE(left) << error;
  platform::ChildCommand users{"sh", {"-c", "sleep 60 & exec find -P \"$0\" -maxdepth 0 -exec sleep 60 ';'", work->string()}};
  users.capture_output = false;
  auto user = platform::ChildProcess::spawn(users, error);
  ASSERT_TRUE(user) << error;
  // The guard, the engine and its sleep; find, its sleep and the one beside it.
  ASSERT_TRUE(wait_for([&] { return members_of_group(left->pid()).size() == 3; }));
  ASSERT_TRUE(wait_for([&] { return members_of_group(user->pid()).size() == 3; }));
  const auto users_group = members_of_group(user->pid());

  const auto outcome = run(record, std::make_shared<CancelSignal>()).get();
  EXPECT_EQ(outcome.kind, TransferOutcome::Kind::finished) << outcome.message;
  platform::ChildResult ended;
  EXPECT_TRUE(left->try_reap(ended)) << "the engine left in the folder still runs";
  EXPECT_EQ(ended.signal, SIGKILL);
  EXPECT_EQ(members_of_group(left->pid()), std::vector<pid_t>{});
  EXPECT_EQ(members_of_group(user->pid()), users_group) << "the user's find -P or its group was ended";
}

// While an HTTP download's eight connections are open, a video engine starts: it holds its pipes
// and nothing of the program's, so a pause of the download closes those connections for the
// server while the engine runs on.
TEST_F(EngineChildren, AnEngineHoldsNoneOfTheProgramsConnections) {
  start_manager();
  const auto pid_file = root / "engine-pid";
  write_engine("echo $$ > '" + pid_file.string() + ".new'; mv '" + pid_file.string() + ".new' '" + pid_file.string() +
               "'; exec sleep 60\n");
  auto file = serve("/big.bin", 32 << 20);
  file->options.rate = 128 << 10;
  const auto download = add("/big.bin", [](AddRequest& r) { r.connections = 8; });
  ASSERT_TRUE(wait_for([&] { return server.open_connections() >= 8; })) << server.open_connections();
  EXPECT_GE(sockets_in(descriptors_of(::getpid())), 8u);

  auto cancel = std::make_shared<CancelSignal>();
  auto video = run(media_record(), cancel);
  pid_t engine_pid = 0;
  ASSERT_TRUE(wait_for([&] { return static_cast<bool>(std::ifstream(pid_file) >> engine_pid); }));
  ASSERT_TRUE(wait_for([&] {
    const auto stat = platform::read_process_stat(engine_pid);
    std::ifstream comm("/proc/" + std::to_string(engine_pid) + "/comm");
    std::string name;
    return stat && stat->state == 'S' && std::getline(comm, name) && name == "sleep";
  }));
  const auto held = descriptors_of(engine_pid);
  EXPECT_EQ(sockets_in(held), 0u);
  EXPECT_EQ(held.size(), 3u) << "the engine holds more than its standard streams";
  for (const pid_t member : members_of_group(engine_pid)) EXPECT_EQ(sockets_in(descriptors_of(member)), 0u) << member;

  pause_download(*manager, download.id);
  EXPECT_TRUE(wait_for([&] { return server.open_connections() == 0; }, 10s))
      << server.open_connections() << " connections stay open after the pause";
  EXPECT_EQ(::kill(engine_pid, 0), 0) << "the engine ended before the check";
  cancel->cancel();
  EXPECT_EQ(video.get().kind, TransferOutcome::Kind::cancelled);
}

// What an engine run that never ended (a program killed mid-probe) left in the temp folder goes
// at the next start, whichever program starts the manager.
TEST_F(EngineChildren, AStartRemovesWhatUnfinishedRunsLeft) {
  const auto folder = data / "temp" / "engine-a1B2c3";
  fs::create_directories(folder);
  std::ofstream(folder / "video.part") << "part";
  const auto kept = data / "temp" / "engine-kept-by-name";
  fs::create_directories(kept);
  start_manager();
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(kept));
}
