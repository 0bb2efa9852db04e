// What the page is told that the answers alone would hide: a save that did not reach a full
// disk (a real tmpfs, filled), and the links of a batch past the most one batch takes.
#include <sys/mount.h>

#include <gtest/gtest.h>

#include "support/need_tool.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "commands_fixture.h"

namespace velloran::testing {
namespace {

using nlohmann::json;

// A small tmpfs mounted over a folder for the test's length, and filled to the last byte on
// demand. Mounting needs root (as CI runs); elsewhere the test says so and is skipped.
class FullDisk {
 public:
  explicit FullDisk(std::filesystem::path dir) : dir_(std::move(dir)) {
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=512k,mode=0700") == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~FullDisk() {
    if (mounted_) (void)::umount2(dir_.c_str(), MNT_DETACH);
  }
  [[nodiscard]] bool mounted() const { return mounted_; }
  [[nodiscard]] const std::string& error() const { return error_; }
  // Takes every free byte with one file.
  void fill() {
    std::ofstream out(dir_ / "filler", std::ios::binary | std::ios::app);
    const std::string block(4096, 'f');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
    }
    // The last partial block, byte by byte.
    out.clear();
    while (out.put('f') && out.flush()) {
    }
  }
  void free_space() { std::filesystem::remove(dir_ / "filler"); }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
  std::string error_;
};

class Notices : public CommandsFixture {
 protected:
  std::vector<std::string> titles() {
    std::vector<std::string> out;
    for (const auto& n : ok("list_notices")) out.push_back(n["title"].get<std::string>());
    return out;
  }
};

TEST_F(Notices, AFailedSaveIsToldOnceAndAgainOnlyAfterASaveSucceeded) {
  FullDisk disk(data);
  VL_NEED_TOOL(disk.mounted(), "a tmpfs cannot be mounted here (" + disk.error() + "); run as root");
  EXPECT_EQ(ok("list_notices"), json::array());
  disk.fill();

  // The answer is the new settings, as the settings are in effect; the page hears that they
  // were not saved.
  json s = ok("get_settings");
  s["speedLimitKbps"] = 64;
  EXPECT_EQ(ok("set_settings", json{{"settings", s}})["speedLimitKbps"], 64);
  s["speedLimitKbps"] = 65;
  (void)ok("set_settings", json{{"settings", s}});
  EXPECT_FALSE(std::filesystem::exists(data / "settings.json"));
  EXPECT_EQ(titles(), std::vector<std::string>{"The settings could not be saved"});
  const auto notice = ok("list_notices")[0];
  EXPECT_EQ(notice["serial"], 1);
  const std::string text = notice["text"];
  EXPECT_EQ(text.rfind("Writing " + (data / "settings.json").string() + " failed: ", 0), 0u) << text;
  EXPECT_NE(text.find(std::strerror(ENOSPC)), std::string::npos) << text;

  // The list: an add that cannot be written is answered so, and every checkpoint tries again
  // while the disk stays full; one notice.
  const auto refused = error("add_download", json{{"req", {{"url", "https://example.com/a.zip"}, {"startPaused", true}}}});
  EXPECT_NE(refused.find(std::strerror(ENOSPC)), std::string::npos) << refused;
  EXPECT_EQ(list_size(), 0u);
  for (int i = 0; i < 3; ++i) {
    manager->store->dirty = true;
    persist_downloads(*manager->store);
  }
  EXPECT_FALSE(std::filesystem::exists(data / "downloads.json"));
  EXPECT_EQ(titles(), (std::vector<std::string>{"The settings could not be saved", "The download list could not be saved"}));

  // Space comes back: the saves succeed and nothing more is told ...
  disk.free_space();
  persist_downloads(*manager->store);
  (void)ok("set_settings", json{{"settings", s}});
  EXPECT_TRUE(std::filesystem::exists(data / "downloads.json"));
  EXPECT_TRUE(std::filesystem::exists(data / "settings.json"));
  EXPECT_EQ(titles().size(), 2u);
  // ... until the disk fills again: then each file's failure is told once more.
  disk.fill();
  for (int i = 0; i < 2; ++i) {
    manager->store->dirty = true;
    persist_downloads(*manager->store);
    (void)ok("set_settings", json{{"settings", s}});
  }
  EXPECT_EQ(titles(), (std::vector<std::string>{"The settings could not be saved", "The download list could not be saved",
                                                "The download list could not be saved", "The settings could not be saved"}));
  const auto all = ok("list_notices");
  EXPECT_EQ(all[3]["serial"], 4);
  disk.free_space();
}

TEST_F(Notices, AddManySaysHowManyLinksPastTheLimitWereNotAdded) {
  const struct {
    int sent;
    std::vector<std::string> errors;
  } cases[] = {
      {5000, {"bad: This is not a valid link"}},
      {5001, {"bad: This is not a valid link", "1 more link was not added: at most 5000 are added at once"}},
      {5003, {"bad: This is not a valid link", "3 more links were not added: at most 5000 are added at once"}},
  };
  for (const auto& c : cases) {
    json reqs = json::array();
    reqs.push_back({{"url", "bad"}, {"startPaused", true}});
    for (int i = 1; i < c.sent; ++i)
      reqs.push_back({{"url", "https://example.com/" + std::to_string(c.sent) + "/" + std::to_string(i)}, {"startPaused", true}});
    const auto result = ok("add_many", json{{"reqs", reqs}});
    EXPECT_EQ(result["added"], 4999) << c.sent;
    EXPECT_EQ(result["errors"], json(c.errors)) << c.sent;
  }
}

}  // namespace
}  // namespace velloran::testing
