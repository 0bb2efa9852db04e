/*
 * Checks how command line arguments become a list of items to add: magnet links as url, existing
 * torrent files as torrentFile, in argument order, with the rest dropped. The fixture fills a
 * scratch folder with files, a folder and links, which the tests name through at() or by relative
 * path. Relative paths are tested both with a working folder passed in and without one.
 */
#include "app/launch_args.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/scratch_dir.h"

namespace velloran {
namespace {

using nlohmann::json;

class LaunchArgs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir / "Film.TORRENT") << "d4:infoe";
    std::ofstream(dir / "a.torrent") << "d4:infoe";
    // A folder with the right extension, to show that the name alone is not enough.
    std::filesystem::create_directory(dir / "films.torrent");
    std::filesystem::create_symlink(dir / "a.torrent", dir / "link.torrent");
    // The target is never created, so following this link finds no file.
    std::filesystem::create_symlink(dir / "gone-target.torrent", dir / "dangling.torrent");
  }
  std::string at(const char* name) const { return (dir / name).string(); }
  // GoogleTest builds a new fixture object for each test, so each starts with its own folder.
  testing::ScratchDir dir;
};

TEST_F(LaunchArgs, ClassifiesInArgumentOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<json> expected;
  };
  // The first argument is taken as the program path, which is why the magnet link in the first
  // case yields nothing and the other cases open with a program name.
  const Case cases[] = {
      {"program path is never classified", {"magnet:?xt=urn:btih:self"}, {}},
      {"one magnet link", {"velloran", "magnet:?xt=urn:btih:abc"}, {{{"url", "magnet:?xt=urn:btih:abc"}}}},
      {"several magnet links keep their order",
       {"velloran", "magnet:?b", "--background", "magnet:?a"},
       {{{"url", "magnet:?b"}}, {{"url", "magnet:?a"}}}},
      {"bare scheme is taken; the add dialog rejects it later", {"velloran", "magnet:"}, {{{"url", "magnet:"}}}},
      {"scheme in capitals is skipped", {"velloran", "MAGNET:?xt=urn:btih:abc"}, {}},
      {"magnet link is not trimmed", {"velloran", " magnet:?x"}, {}},
      {"extension in capitals, spelled as given", {"velloran", at("Film.TORRENT")}, {{{"torrentFile", at("Film.TORRENT")}}}},
      {"link to a file counts as the file", {"velloran", at("link.torrent")}, {{{"torrentFile", at("link.torrent")}}}},
      {"folder is skipped", {"velloran", at("films.torrent")}, {}},
      {"missing file is skipped", {"velloran", at("gone.torrent")}, {}},
      {"dangling link is skipped", {"velloran", at("dangling.torrent")}, {}},
      {"other links, options and empty arguments are skipped",
       {"velloran", "", "https://example.com/a.torrent.zip", "--x", ".torrent"}, {}},
      {"mixed", {"velloran", at("a.torrent"), "magnet:?z"},
       {{{"torrentFile", at("a.torrent")}}, {{"url", "magnet:?z"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_launch_args(c.args), c.expected) << c.name;
}

TEST_F(LaunchArgs, RelativePathOfASecondLaunchIsTakenFromItsWorkingFolder) {
  // Our own working folder holds no such file; the second launch's does.
  const std::vector<std::string> args = {"velloran", "a.torrent", "Film.TORRENT", "missing.torrent"};
  // With a folder given, relative names are looked up there and come back joined to it, so the
  // result no longer depends on a working folder; missing.torrent is not in it and is dropped.
  EXPECT_EQ(classify_launch_args(args, dir.path()),
            (std::vector<json>{{{"torrentFile", at("a.torrent")}}, {{"torrentFile", at("Film.TORRENT")}}}));
  // An absolute path stays as given.
  EXPECT_EQ(classify_launch_args({"velloran", at("a.torrent")}, std::filesystem::path("/nowhere")),
            (std::vector<json>{{{"torrentFile", at("a.torrent")}}}));
}

TEST_F(LaunchArgs, RelativePathOfTheFirstLaunchIsPassedAsGiven) {
  const auto previous = std::filesystem::current_path();
  // The working folder belongs to the whole process, so it is put back before the check. The
  // expected name stays relative because no folder is passed to the call.
  std::filesystem::current_path(dir.path());
  const auto items = classify_launch_args({"velloran", "a.torrent"});
  std::filesystem::current_path(previous);
  EXPECT_EQ(items, (std::vector<json>{{{"torrentFile", "a.torrent"}}}));
}

}  // namespace
}  // namespace velloran
