/*
 * Feeds hand-built records and server probes to apply_probe_to_record and compares the rewritten
 * size, validators, name, title, folder and category with what is expected. The naming rules are
 * injected as functions, so the expected names rest on the small rules built here and not on the
 * real ones. Two of the tests work on the real file system, below a temporary folder that carries
 * the process id and is removed at both ends of the test. The last test checks
 * reserved_target_paths, which yields the kind of path list the naming step takes as already
 * spoken for.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "http/record_update.h"

using namespace velloran;
namespace fs = std::filesystem;

namespace {

// Simple stand-ins for the intake rules: names pass unchanged, the category comes from the
// extension, and a taken name gets " (2)".
NamingRules simple_rules() {
  NamingRules r;
  r.sanitize_file_name = [](std::string_view raw) { return std::string(raw); };
  // The unnamed second argument is ignored, so a row's category follows from the extension alone.
  r.category_of = [](std::string_view name, std::optional<std::string_view>) {
    if (name.ends_with(".png")) return Category::Images;
    if (name.ends_with(".pdf")) return Category::Documents;
    return Category::Other;
  };
  // A name is taken when a file stands at the path or the predicate claims it. With r.pdf taken
  // the result is stem "r" plus " (2)" plus ".pdf"; that second name is not checked again, so a
  // test must not occupy both.
  r.unique_target_path = [](const fs::path& folder, std::string_view name,
                            const std::function<bool(const fs::path&)>& reserved) {
    auto candidate = folder / std::string(name);
    if (!fs::exists(candidate) && !reserved(candidate)) return candidate;
    const auto p = fs::path(std::string(name));
    return folder / (p.stem().string() + " (2)" + p.extension().string());
  };
  return r;
}

// Sets autoName and the category Other up front, so a test can see the flag being cleared and the
// category changing. The received byte count stays at its default; a test about a started download
// has to set it.
Download record(std::string dir, std::string name, std::string title) {
  Download d;
  d.id = "a";
  d.dir = std::move(dir);
  d.fileName = std::move(name);
  d.title = std::move(title);
  d.autoName = true;
  d.category = Category::Other;
  return d;
}

}  // namespace

TEST(RecordUpdate, FieldsFromTheProbe) {
  auto d = record("/d", "x", "x");
  d.total = 77;
  d.etag = "\"old\"";
  // total, etag and file_name stay unset in this probe. They are the absent values whose differing
  // treatment is checked below: the total survives, the etag does not.
  ResponseProbe p;
  p.resumable = true;
  p.last_modified = "Mon";
  apply_probe_to_record(d, p, {}, {}, simple_rules());
  EXPECT_EQ(d.total, 77u);  // unknown total keeps the old one
  EXPECT_TRUE(d.resumable);
  EXPECT_EQ(d.etag, std::nullopt);  // absent clears
  EXPECT_EQ(d.lastModified, "Mon");
  EXPECT_FALSE(d.autoName);  // cleared even without a name
  EXPECT_EQ(d.fileName, "x");
}

TEST(RecordUpdate, NamingRules) {
  const auto base = fs::temp_directory_path() / ("vl-naming-" + std::to_string(::getpid()));
  // The naming rule looks at the disk, so a file left here under the same process id could turn an
  // expected name into its " (2)" form.
  fs::remove_all(base);
  fs::create_directories(base);
  struct Case {
    const char* name;
    Download before;
    std::optional<std::string> server_name;
    bool sort;
    // Full paths, folder included. The row about the record's own target lists the very path the
    // record already holds and still expects r.pdf, so a record must not collide with itself.
    std::vector<fs::path> reserved;
    std::string file_name, title, dir;
    Category category;
  } cases[] = {
      {"title with a space is kept", record(base.string(), "dl", "My report"), "r.pdf", false, {}, "r.pdf",
       "My report", base.string(), Category::Other},
      {"title without a space follows the name", record(base.string(), "dl", "download"), "r.pdf", false, {},
       "r.pdf", "r.pdf", base.string(), Category::Other},
      {"empty title follows the name", record(base.string(), "dl", ""), "r.pdf", false, {}, "r.pdf", "r.pdf",
       base.string(), Category::Other},
      {"a name another download holds", record(base.string(), "dl", "t"), "r.pdf", false, {base / "r.pdf"},
       "r (2).pdf", "r (2).pdf", base.string(), Category::Other},
      {"its own target is not taken", record(base.string(), "r.pdf", "t"), "r.pdf", false, {base / "r.pdf"}, "r.pdf",
       "r.pdf", base.string(), Category::Other},
      {"sorted into the category folder", record((base / "Other").string(), "dl", "t"), "p.png", true, {}, "p.png",
       "p.png", (base / "Images").string(), Category::Images},
      {"no sorting keeps folder and category", record(base.string(), "dl", "t"), "p.png", false, {}, "p.png",
       "p.png", base.string(), Category::Other},
  };
  for (const auto& c : cases) {
    auto d = c.before;
    ResponseProbe p;
    p.file_name = c.server_name;
    // The settings stop after the download folder, which leaves the map of category folders empty.
    // The sorted row therefore goes from Other to Images directly below base.
    apply_probe_to_record(d, p, c.reserved, {c.sort, base.string()}, simple_rules());
    EXPECT_EQ(d.fileName, c.file_name) << c.name;
    EXPECT_EQ(d.title, c.title) << c.name;
    EXPECT_EQ(d.dir, c.dir) << c.name;
    EXPECT_EQ(d.category, c.category) << c.name;
    EXPECT_FALSE(d.autoName) << c.name;
  }
  // A download that already has bytes keeps its name, folder and category.
  auto started = record((base / "Other").string(), "keep.bin", "keep.bin");
  // Received bytes are what set this record apart from the sorted row above, where the same p.png
  // moves the download to Images.
  started.done = 10;
  ResponseProbe p;
  p.file_name = "p.png";
  apply_probe_to_record(started, p, {}, {true, base.string()}, simple_rules());
  EXPECT_EQ(started.fileName, "keep.bin");
  EXPECT_EQ(started.dir, (base / "Other").string());
  // A category folder that cannot be made leaves folder and category as they were.
  std::ofstream(base / "blocker") << "x";
  // blocker is a regular file, so creating a folder below it fails whatever rights the test runs
  // with.
  auto blocked = record((base / "blocker" / "Other").string(), "dl", "t");
  apply_probe_to_record(blocked, p, {}, {true, (base / "blocker").string()}, simple_rules());
  EXPECT_EQ(blocked.dir, (base / "blocker" / "Other").string());
  EXPECT_EQ(blocked.category, Category::Other);
  // The name is settled apart from the folder: the server's name is taken although the move
  // failed.
  EXPECT_EQ(blocked.fileName, "p.png");
  fs::remove_all(base);
}

// With sorting on, a server that names a file of another category than the link's moves the
// download only out of a folder that sorting gave it; the record's category follows the name.
TEST(RecordUpdate, OnlyAFolderSortingGaveFollowsTheCategory) {
  const auto base = fs::temp_directory_path() / ("vl-sorting-" + std::to_string(::getpid()));
  // None of the folders below are created by the test. The first row that expects Images therefore
  // also shows that the call makes the folder; later rows find it there.
  fs::remove_all(base);
  const auto downloads = base / "Downloads";
  const auto picked = (base / "picked").string();
  const auto mine = (base / "my other").string();
  const auto pictures = (base / "pictures").string();
  struct Case {
    const char* name;
    std::string dir;
    // Folders given to single categories. Without an entry, a category uses its own name below the
    // download folder: Downloads/Other becomes Downloads/Images, but an entry for Images sends the
    // file to pictures.
    std::map<Category, std::string> category_dirs;
    std::string dir_after;
  } cases[] = {
      {"the category's folder under the download folder", (downloads / "Other").string(), {},
       (downloads / "Images").string()},
      {"written with a closing separator", (downloads / "Other").string() + "/", {}, (downloads / "Images").string()},
      {"a folder the user chose", picked, {}, picked},
      {"the download folder itself (sorting came on later)", downloads.string(), {}, downloads.string()},
      {"another category's folder", (downloads / "Music").string(), {}, (downloads / "Music").string()},
      {"the folder the user gave the old category", mine, {{Category::Other, mine}}, (downloads / "Images").string()},
      {"the new category's folder is the one the user gave it", (downloads / "Other").string(),
       {{Category::Images, pictures}}, pictures},
      {"the old category's folder under the download folder, though the user gave it another",
       (downloads / "Other").string(), {{Category::Other, mine}}, (downloads / "Images").string()},
  };
  for (const auto& c : cases) {
    // Starts in category Other under a name without an extension, so p.png changes the category in
    // each row, whether or not the folder moves.
    auto d = record(c.dir, "get", "get");
    ResponseProbe p;
    p.file_name = "p.png";
    NamingSettings settings{true, downloads.string(), c.category_dirs};
    apply_probe_to_record(d, p, {}, settings, simple_rules());
    EXPECT_EQ(d.dir, c.dir_after) << c.name;
    EXPECT_EQ(d.category, Category::Images) << c.name;
    EXPECT_EQ(d.fileName, "p.png") << c.name;
    // Rows that expect no move are left out because the test itself never creates their folders.
    if (c.dir_after != c.dir) {
      EXPECT_TRUE(fs::is_directory(c.dir_after)) << c.name;
    }
  }
  fs::remove_all(base);
}

TEST(RecordUpdate, ReservedTargetsSkipFinishedRecords) {
  std::vector<Download> list(3);
  list[0].dir = "/a", list[0].fileName = "1", list[0].status = DownloadStatus::Downloading;
  list[1].dir = "/a", list[1].fileName = "2", list[1].status = DownloadStatus::Completed;
  list[2].dir = "/b", list[2].fileName = "3", list[2].status = DownloadStatus::Failed;
  // The result keeps the list's order. Only the completed /a/2 drops out; the failed download
  // still holds /b/3.
  EXPECT_EQ(reserved_target_paths(list), (std::vector<fs::path>{"/a/1", "/b/3"}));
}
