// A process saving the list in a loop is killed at random moments; whatever the moment, the
// list on disk must load whole.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <sys/stat.h>
#include <thread>

#include "store/download_read.h"
#include "store/download_write.h"
#include "store/store.h"
#include "unit/store/sample_records.h"
#include "unit/store/temp_dir.h"

namespace velloran {
namespace {

// Two lists of different lengths, so a file holding a mix or a cut would show.
std::vector<Download> make_list(std::size_t count, const std::string& tag) {
  std::vector<Download> list;
  for (std::size_t i = 0; i < count; ++i) {
    Download d = i % 2 ? test::full_record() : test::minimal_record();
    // Ids of the stored form (32 hexadecimal digits), so loading keeps them.
    const std::string number = std::to_string(i);
    d.id = tag + std::string(31 - number.size(), '0') + number;
    d.description = std::string(200 + i % 50, 'd');
    list.push_back(std::move(d));
  }
  return list;
}

// Loads the store, tells the parent through `ready_fd` that it is about to save, then saves
// the two lists in turn until it is killed.
[[noreturn]] void save_forever(const std::filesystem::path& dir, const std::vector<Download>& a,
                               const std::vector<Download>& b, int ready_fd) {
  const auto store = load_store(dir);
  const char byte = 1;
  (void)!::write(ready_fd, &byte, 1);
  for (std::size_t round = 0;; ++round) {
    *store->downloads.write() = round % 2 ? a : b;
    persist_downloads(*store);
  }
}

TEST(StoreCrash, ListSurvivesSigkillAtAnyMoment) {
  test::TempDir tmp;
  const auto list_a = make_list(100, "a");
  const auto list_b = make_list(40, "b");
  // Kill within about three saves of the child starting, however fast this build saves.
  std::chrono::microseconds save_time{};
  {
    const auto store = load_store(tmp.path());
    *store->downloads.write() = list_a;
    const auto start = std::chrono::steady_clock::now();
    persist_downloads(*store);
    save_time = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  }

  std::mt19937 random(12345);
  std::uniform_int_distribution<long> delay_us(0, std::max<long>(2000, 3 * save_time.count()));
  int from_main = 0;
  int replaced = 0;      // rounds in which at least one save completed
  int killed_mid = 0;    // rounds that ended with a temporary file on disk: killed inside a save
  ino_t last_inode = 0;
  for (int round = 0; round < 100; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) save_forever(tmp.path(), list_a, list_b, ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver stopped by itself in round " << round;

    struct stat st{};
    ASSERT_EQ(::stat((tmp / "downloads.json").c_str(), &st), 0);
    if (st.st_ino != last_inode) ++replaced;
    last_inode = st.st_ino;
    if (std::filesystem::exists(tmp / "downloads.tmp")) ++killed_mid;

    // downloads.json is only ever replaced whole, so it must always parse as one of the lists.
    const auto main = deserialize_download_list(test::read_file(tmp / "downloads.json"));
    if (main.ok()) {
      ++from_main;
      EXPECT_TRUE(main.value() == list_a || main.value() == list_b) << "round " << round;
    } else {
      const auto backup = deserialize_download_list(test::read_file(tmp / "downloads.bak"));
      ASSERT_TRUE(backup.ok()) << "round " << round << ": neither file loads: " << main.error().to_string();
      EXPECT_TRUE(backup.value() == list_a || backup.value() == list_b) << "round " << round;
    }
    const auto store = load_store(tmp.path());
    const auto loaded = *store->downloads.read();
    ASSERT_TRUE(loaded == list_a || loaded == list_b) << "round " << round << ": loaded " << loaded.size();
  }
  EXPECT_EQ(from_main, 100) << "downloads.json itself should never be left unusable";
  // The kills must have landed both between and inside saves for the test to mean anything.
  EXPECT_GT(replaced, 5);
  EXPECT_GT(killed_mid, 10);
  std::printf("saves completed in %d rounds, killed inside a save in %d rounds\n", replaced, killed_mid);
}

}  // namespace
}  // namespace velloran
