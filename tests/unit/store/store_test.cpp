// Start-up loading with backup and corrupt-file recovery, and saving the list.
#include "store/store.h"

#include <gtest/gtest.h>

#include <ostream>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "faulty_ops.h"
#include "log/log.h"
#include "record_text.h"
#include "sample_records.h"
#include "store/download_id.h"
#include "store/failure_log.h"
#include "store/download_read.h"
#include "store/download_write.h"
#include "temp_dir.h"

namespace velloran {
namespace {

using test::FaultyOps;
using test::read_file;
using test::TempDir;
using test::write_file;

std::string list_text(const std::vector<Download>& list) {
  std::string out;
  serialize_download_list(list, out);
  return out;
}

std::vector<std::string> files_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> corrupt_copies(const std::filesystem::path& dir, const std::string& stem) {
  std::vector<std::string> names;
  const std::regex pattern(stem + R"(\.corrupt-[1-9][0-9]*)");
  for (const auto& name : files_in(dir)) {
    if (std::regex_match(name, pattern)) names.push_back(name);
  }
  return names;
}

std::vector<std::string> store_lines(log::ScopedCapture& capture) {
  std::vector<std::string> out;
  for (const auto& line : capture.lines()) {
    if (line.target == "velloran_lib::store") {
      EXPECT_EQ(line.level, spdlog::level::err) << line.text;
      out.push_back(line.text);
    }
  }
  return out;
}

const std::vector<Download> kListA = {test::full_record(), test::minimal_record()};
const std::vector<Download> kListB = {test::minimal_record()};

// ---- Loading ------------------------------------------------------------------------------

struct LoadCase {
  const char* name;
  std::optional<std::string> main;    // downloads.json, absent when nullopt
  std::optional<std::string> backup;  // downloads.bak
  const char* expect;                 // "A", "B" or "empty": the list that loads
  std::vector<std::string> logged;    // which files are reported corrupt, in order
  bool backup_read;                   // whether downloads.bak is read at all
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class Loading : public ::testing::TestWithParam<LoadCase> {};

TEST_P(Loading, PicksTheFirstUsableCandidate) {
  const auto& c = GetParam();
  TempDir tmp;
  if (c.main) write_file(tmp / "downloads.json", *c.main);
  if (c.backup) write_file(tmp / "downloads.bak", *c.backup);
  const auto before = files_in(tmp.path());
  log::ScopedCapture capture;
  FaultyOps ops;
  const auto store = load_store(tmp.path(), ops);

  const auto list = *store->downloads.read();
  const std::string expect = c.expect;
  EXPECT_EQ(list, expect == "A" ? kListA : expect == "B" ? kListB : std::vector<Download>{});

  const auto lines = store_lines(capture);
  ASSERT_EQ(lines.size(), c.logged.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string path = (tmp.path() / c.logged[i]).string();
    EXPECT_EQ(lines[i].rfind(path + " is corrupt (", 0), 0u) << lines[i];
    EXPECT_NE(lines[i].find("at line "), std::string::npos) << lines[i];
    EXPECT_TRUE(lines[i].ends_with("); keeping a copy and trying the backup")) << lines[i];
  }
  const auto copies = corrupt_copies(tmp.path(), "downloads");
  EXPECT_GE(copies.size(), c.logged.empty() ? 0u : 1u);
  EXPECT_LE(copies.size(), c.logged.size());
  // The unusable files stay where they were, unchanged.
  if (c.main) {
    EXPECT_EQ(read_file(tmp / "downloads.json"), *c.main);
  }
  if (c.backup) {
    EXPECT_EQ(read_file(tmp / "downloads.bak"), *c.backup);
  }
  if (c.logged.empty()) {
    EXPECT_EQ(files_in(tmp.path()), before);
  }

  const bool backup_read = std::find(ops.reads.begin(), ops.reads.end(), tmp / "downloads.bak") != ops.reads.end();
  EXPECT_EQ(backup_read, c.backup_read);
  EXPECT_FALSE(store->dirty);

  // The user hears of a damaged file once, with what became of the list and where the copy is.
  const auto notices = store->notices.all();
  ASSERT_EQ(notices.size(), c.logged.empty() ? 0u : 1u);
  if (c.logged.empty()) return;
  EXPECT_EQ(notices[0].title, "The download list was damaged");
  const std::string& text = notices[0].text;
  for (const auto& name : c.logged) EXPECT_NE(text.find((tmp / name).string() + " could not be read"), std::string::npos) << text;
  EXPECT_NE(text.find(expect == "B" ? ", so the list was loaded from its backup " + (tmp / "downloads.bak").string() + "."
                                    : ", so the download list starts empty."),
            std::string::npos)
      << text;
  for (const auto& copy : copies) EXPECT_NE(text.find(" was kept as " + (tmp / copy).string() + "."), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Candidates, Loading,
    ::testing::Values(
        LoadCase{"no_files", std::nullopt, std::nullopt, "empty", {}, true},
        LoadCase{"main_only", list_text(kListA), std::nullopt, "A", {}, false},
        LoadCase{"backup_only", std::nullopt, list_text(kListB), "B", {}, true},
        LoadCase{"main_valid_backup_unparsable", list_text(kListA), "{", "A", {}, false},
        LoadCase{"main_empty", "", list_text(kListB), "B", {"downloads.json"}, true},
        LoadCase{"main_blank", " \n\t", list_text(kListB), "B", {"downloads.json"}, true},
        LoadCase{"main_byte_order_mark", "\xEF\xBB\xBF" + list_text(kListA), list_text(kListB), "B",
                 {"downloads.json"}, true},
        LoadCase{"main_record_without_id", "[" + test::RecordText().erase("id").text() + "]", list_text(kListB), "B",
                 {"downloads.json"}, true},
        LoadCase{"main_trailing_text", list_text(kListA) + " x", list_text(kListB), "B", {"downloads.json"}, true},
        LoadCase{"main_object_not_array", test::RecordText().text(), std::nullopt, "empty", {"downloads.json"}, true},
        LoadCase{"main_empty_array", "[]", list_text(kListB), "empty", {}, false},
        LoadCase{"both_unparsable", "[1]", "nul", "empty", {"downloads.json", "downloads.bak"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoadStore, DamagedSettingsAreToldWithWhereTheCopyIs) {
  TempDir tmp;
  write_file(tmp / "settings.json", "{\"theme\": 7}");
  const auto store = load_store(tmp.path());
  const auto copies = corrupt_copies(tmp.path(), "settings");
  ASSERT_EQ(copies.size(), 1u);
  const auto notices = store->notices.all();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].serial, 1u);
  EXPECT_EQ(notices[0].title, "The settings were damaged");
  const std::string start = (tmp / "settings.json").string() + " could not be read as settings (";
  EXPECT_EQ(notices[0].text.rfind(start, 0), 0u) << notices[0].text;
  EXPECT_TRUE(notices[0].text.ends_with(") and no backup could be read, so Velloran starts with its default settings. "
                                        "A copy of the damaged settings.json was kept as " +
                                        (tmp / copies[0]).string() + "."))
      << notices[0].text;
}

// A list or settings file that is there but is no regular file (a named pipe, a folder) is
// left alone; the notice says what it is, what was loaded in its place and from where, and
// what to do about it, which for a pipe is not to check permissions.
TEST(LoadStore, AFileThatIsNoRegularFileIsToldWithWhatWasLoadedInstead) {
  const struct {
    const char* name;
    const char* file;   // the main file made into something else
    bool fifo;          // else a folder
    bool backup;        // a valid backup beside it
    const char* loaded;
  } cases[] = {
      {"list pipe with backup", "downloads", true, true, " and the list was loaded from its backup "},
      {"list pipe alone", "downloads", true, false, "; no backup could be read, so the download list starts empty."},
      {"list folder", "downloads", false, true, " and the list was loaded from its backup "},
      {"settings pipe with backup", "settings", true, true, " and the settings were loaded from their backup "},
      {"settings pipe alone", "settings", true, false,
       "; no backup could be read, so Velloran starts with its default settings."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const auto main = tmp / (std::string(c.file) + ".json");
    const auto backup = tmp / (std::string(c.file) + ".bak");
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(main.c_str(), 0600), 0);
    } else {
      std::filesystem::create_directories(main);
    }
    const bool list = std::string(c.file) == "downloads";
    if (c.backup) write_file(backup, list ? list_text(kListB) : "{\"theme\": \"dark\"}");

    const auto store = load_store(tmp.path());
    EXPECT_EQ(list ? store->downloadsFileUnreadable : store->settingsFileUnreadable, true);
    if (list && c.backup) {
      EXPECT_EQ(*store->downloads.read(), kListB);
    }
    ASSERT_EQ(store->unreadableFileNotices.size(), 1u);
    const auto& notice = store->unreadableFileNotices[0];
    EXPECT_EQ(notice.title, "Velloran cannot read " + main.filename().string());
    const std::string what = c.fifo ? "a named pipe" : "a folder";
    EXPECT_EQ(notice.text.rfind(main.string() + " is not a regular file (it is " + what + "), so it is left untouched", 0),
              0u)
        << notice.text;
    EXPECT_NE(notice.text.find(std::string(c.loaded) + (c.backup ? backup.string() + "." : "")), std::string::npos)
        << notice.text;
    EXPECT_NE(notice.text.find(" made until Velloran starts again will not be saved."), std::string::npos)
        << notice.text;
    EXPECT_TRUE(notice.text.ends_with(" Move " + main.filename().string() + " out of " + tmp.path().string() +
                                      ", then restart Velloran."))
        << notice.text;
    EXPECT_EQ(notice.text.find("permissions"), std::string::npos) << notice.text;
    EXPECT_EQ(std::filesystem::status(main).type(),
              c.fifo ? std::filesystem::file_type::fifo : std::filesystem::file_type::directory);
  }
}

TEST(LoadStore, CorruptCopyHoldsTheUnusableBytes) {
  TempDir tmp;
  write_file(tmp / "downloads.json", "");
  write_file(tmp / "downloads.bak", "[1,");
  const auto store = load_store(tmp.path());
  const auto copies = corrupt_copies(tmp.path(), "downloads");
  ASSERT_FALSE(copies.empty());
  // Two copies made in the same millisecond share a name: the second (the backup's) wins.
  const std::string last = read_file(tmp / copies.back());
  EXPECT_TRUE(last == "" || last == "[1,") << last;
  if (copies.size() == 2) {
    EXPECT_EQ(read_file(tmp / copies.front()), "");
    EXPECT_EQ(read_file(tmp / copies.back()), "[1,");
  }
}

TEST(LoadStore, LeftoverTemporaryFileIsNeitherReadNorRemoved) {
  TempDir tmp;
  write_file(tmp / "downloads.tmp", list_text(kListA));
  FaultyOps ops;
  const auto store = load_store(tmp.path(), ops);
  EXPECT_TRUE(store->downloads.read()->empty());
  EXPECT_EQ(read_file(tmp / "downloads.tmp"), list_text(kListA));
  EXPECT_EQ(std::count(ops.reads.begin(), ops.reads.end(), tmp / "downloads.tmp"), 0);
}

TEST(LoadStore, UnparsableSettingsFallBackToDefaultsWithACopy) {
  TempDir tmp;
  write_file(tmp / "settings.json", "{");
  log::ScopedCapture capture;
  const auto store = load_store(tmp.path());
  EXPECT_EQ(store->settings.read()->captureExtensions, default_settings().captureExtensions);
  const auto lines = store_lines(capture);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind((tmp / "settings.json").string() + " is corrupt (", 0), 0u);
  EXPECT_EQ(corrupt_copies(tmp.path(), "settings").size(), 1u);
}

TEST(LoadStore, FirstSaveAfterFallingBackKeepsTheUnusableFileAsBackup) {
  TempDir tmp;
  write_file(tmp / "downloads.json", "[{]");
  write_file(tmp / "downloads.bak", list_text(kListB));
  const auto store = load_store(tmp.path());
  persist_downloads(*store);
  EXPECT_EQ(read_file(tmp / "downloads.json"), list_text(kListB));
  EXPECT_EQ(read_file(tmp / "downloads.bak"), "[{]");
}

// A downloads.json we may not read is someone's list: keep it whole, do not save over it.
TEST(LoadStore, UnreadableMainFileIsLeftAloneForTheWholeRun) {
  TempDir tmp;
  std::filesystem::create_directory(tmp / "downloads.json");  // reading it fails, as with EACCES or EIO
  write_file(tmp / "downloads.json" / "keep", "x");
  write_file(tmp / "downloads.bak", list_text(kListB));
  log::ScopedCapture capture;
  const auto store = load_store(tmp.path());
  EXPECT_TRUE(store->downloadsFileUnreadable);
  EXPECT_EQ(*store->downloads.read(), kListB);
  auto lines = store_lines(capture);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind((tmp / "downloads.json").string() + " exists but cannot be read (", 0), 0u) << lines[0];
  EXPECT_TRUE(corrupt_copies(tmp.path(), "downloads").empty());

  capture.clear();
  store->downloads.write()->push_back(test::full_record());
  store->dirty = true;
  persist_downloads(*store);
  persist_downloads(*store);
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "downloads.json"));
  EXPECT_EQ(read_file(tmp / "downloads.bak"), list_text(kListB));
  EXPECT_FALSE(std::filesystem::exists(tmp / "downloads.tmp"));
  lines = store_lines(capture);
  ASSERT_EQ(lines.size(), 1u) << "logged once per run";
  EXPECT_EQ(lines[0].rfind("saving downloads.json failed: ", 0), 0u) << lines[0];
}

// An identifier names the download's temporary folder: one of a form we never create gets a
// new one at load, before anything joins it to a path.
TEST(LoadStore, IdsOfAnotherFormAreReplaced) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0123456789abcdef0123456789abcdef", true},
      {"4f1c2a9e-8b7d-4c3f-9a0e-1d2c3b4a5968", true},
      {"..", false},
      {".", false},
      {"", false},
      {"/home/someone", false},
      {"../../x", false},
      {"0123456789ABCDEF0123456789ABCDEF", false},
      {"4F1C2A9E-8B7D-4C3F-9A0E-1D2C3B4A5968", false},
      {"0123456789abcdef0123456789abcde", false},
      {"0123456789abcdef0123456789abcdeg", false},
      {"4f1c2a9e8-b7d-4c3f-9a0e-1d2c3b4a5968", false},
      {"4f1c2a9e-8b7d-4c3f-9a0e-1d2c3b4a596/", false},
  };
  TempDir tmp;
  std::vector<Download> written;
  for (const auto& [id, _] : cases) {
    Download d = test::minimal_record();
    d.id = id;
    written.push_back(d);
  }
  write_file(tmp / "downloads.json", list_text(written));
  const auto list = *load_store(tmp.path())->downloads.read();
  ASSERT_EQ(list.size(), cases.size());
  std::set<std::string> seen;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [id, kept] = cases[i];
    EXPECT_TRUE(is_valid_download_id(list[i].id)) << list[i].id;
    EXPECT_EQ(list[i].id == id, kept) << "[" << id << "] -> " << list[i].id;
    EXPECT_TRUE(seen.insert(list[i].id).second);
  }
  EXPECT_TRUE(std::regex_match(new_download_id(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(path_for_id("/data/temp", ".."), std::nullopt);
  EXPECT_EQ(path_for_id("/data/temp", "0123456789abcdef0123456789abcdef"),
            std::filesystem::path("/data/temp/0123456789abcdef0123456789abcdef"));
}

// Records are found by id; two that share one would be removed together, the second's files
// left on disk without a record. The first keeps the id, every repeat gets a new one.
TEST(LoadStore, RepeatedIdsGetNewOnesAfterTheFirst) {
  const std::string a = "0123456789abcdef0123456789abcdef";
  const std::string b = "4f1c2a9e-8b7d-4c3f-9a0e-1d2c3b4a5968";
  TempDir tmp;
  std::vector<Download> written;
  for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
           {a, "first"}, {b, "other"}, {a, "second"}, {a, "third"}, {b, "other again"}}) {
    Download d = test::minimal_record();
    d.id = id;
    d.fileName = name;
    written.push_back(d);
  }
  write_file(tmp / "downloads.json", list_text(written));
  log::ScopedCapture capture;
  const auto list = *load_store(tmp.path())->downloads.read();
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].id, a);
  EXPECT_EQ(list[1].id, b);
  std::set<std::string> ids;
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].fileName, written[i].fileName) << "the records keep their order and content";
    EXPECT_TRUE(is_valid_download_id(list[i].id)) << list[i].id;
    ids.insert(list[i].id);
  }
  EXPECT_EQ(ids.size(), 5u);
  int warned = 0;
  for (const auto& line : capture.lines())
    if (line.target == "velloran_lib::store" && line.text.find("repeats the id") != std::string::npos) ++warned;
  EXPECT_EQ(warned, 3);
}

// A data file that is not a plain file is refused before anything waits on it or reads it
// without end: a named pipe blocked the start in open(), a link to /dev/zero read until memory
// ran out. Either is an unreadable list, kept and never saved over; the backup is used.
TEST(LoadStore, ANamedPipeOrADeviceIsAnUnreadableFile) {
  const std::vector<std::pair<const char*, std::function<void(const std::filesystem::path&)>>> cases = {
      {"named pipe", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    TempDir tmp;
    make(tmp / "downloads.json");
    make(tmp / "settings.json");
    write_file(tmp / "downloads.bak", list_text(kListB));
    log::ScopedCapture capture;
    // A blocked open would hang here; the test's own deadline would end it.
    const auto store = load_store(tmp.path());
    EXPECT_EQ(*store->downloads.read(), kListB);
    EXPECT_TRUE(store->downloadsFileUnreadable);
    EXPECT_TRUE(store->settingsFileUnreadable);
    const auto lines = store_lines(capture);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("exists but cannot be read (not a regular file)"), std::string::npos) << lines[0];
    EXPECT_TRUE(corrupt_copies(tmp.path(), "downloads").empty());
    persist_downloads(*store);
    EXPECT_FALSE(std::filesystem::is_regular_file(tmp / "downloads.json")) << "left as it was";
  }
}

// An older settings.json may hold proxy credentials inside the address, in the clear: they
// are moved to the fields at load, so the next save writes the password protected.
TEST(LoadStore, ProxyCredentialsInTheAddressMoveToTheFields) {
  TempDir tmp;
  write_file(tmp / "settings.json", R"({"proxy":"http://me:p%3Ass@proxy.test:3128","proxyMode":"manual"})");
  const auto store = load_store(tmp.path());
  const Settings s = *store->settings.read();
  EXPECT_EQ(s.proxy, "http://proxy.test:3128");
  EXPECT_EQ(s.proxyUser, "me");
  EXPECT_EQ(s.proxyPass, "p:ss");
}

TEST(CaptureListUpgrade, OnlyTheOldDefaultIsReplaced) {
  const std::string old_list =
      "3GP 7Z AAC AIF APK ARJ AVI BIN BZ2 CAB DEB DMG EPUB EXE FLAC FLV GZ ISO JAR M4A M4V MKV MOV MP3 MP4 MPEG MPG "
      "MSI MSIX OGG OGV OPUS PDF PKG RAR RPM TAR TGZ TORRENT WAV WEBM WMA WMV XZ ZIP ZST";
  ASSERT_EQ(old_list.size(), 190u);
  const std::string fresh = "NEW DEFAULT";
  std::string lower = old_list;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
  std::string double_space = old_list;
  double_space.replace(double_space.find(' '), 1, "  ");
  const std::vector<std::pair<std::string, bool>> cases = {
      {old_list, true},
      {"  " + old_list + " \n", true},
      {"\t" + old_list + "\r\n", true},
      {"\xC2\xA0" + old_list + "\xE3\x80\x80", true},  // no-break and ideographic spaces
      {lower, false},
      {old_list + " MOBI", false},
      {old_list.substr(4), false},
      {double_space, false},
      {"", false},
      {"  custom  ", false},
  };
  for (const auto& [value, replaced] : cases) {
    EXPECT_EQ(upgrade_capture_extensions(value, fresh), replaced ? fresh : value) << "[" << value << "]";
  }
}

TEST(PartFilePath, AppendsToTheWholeName) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"/home/u/Files", "setup.exe", "/home/u/Files/setup.exe.vlpart"},
      {"/home/u/Files", "README", "/home/u/Files/README.vlpart"},
      {"/home/u/Files/", "a.tar.gz", "/home/u/Files/a.tar.gz.vlpart"}};
  for (const auto& [dir, name, expected] : cases) {
    Download d;
    d.dir = dir;
    d.fileName = name;
    EXPECT_EQ(part_file_path(d).string(), expected);
  }
}

// ---- Saving -------------------------------------------------------------------------------

TEST(PersistDownloads, WritesTheListInTheFileLayout) {
  TempDir tmp;
  const auto store = load_store(tmp.path());
  persist_downloads(*store);
  EXPECT_EQ(read_file(tmp / "downloads.json"), "[]");
  *store->downloads.write() = kListA;
  store->dirty = true;
  persist_downloads(*store);
  EXPECT_FALSE(store->dirty);
  EXPECT_EQ(read_file(tmp / "downloads.json"), list_text(kListA));
  EXPECT_EQ(read_file(tmp / "downloads.bak"), "[]");
  EXPECT_EQ(test::mode_of(tmp / "downloads.json"), 0600u);
  const auto reloaded = load_store(tmp.path());
  EXPECT_EQ(*reloaded->downloads.read(), kListA);
}

// Each save writes the list as it is then, whatever changed since the save before: records
// changed in place, added, removed, moved, and two that share an id.
TEST(PersistDownloads, EverySaveWritesTheListAsItIsThen) {
  TempDir tmp;
  const auto store = load_store(tmp.path());
  struct Step {
    const char* name;
    std::function<void(DownloadList&)> change;
  };
  const std::vector<Step> steps{
      {"a whole list", [](DownloadList& l) { l = kListA; }},
      {"a record changed", [](DownloadList& l) { l.front().status = DownloadStatus::Failed; l.front().done += 7; }},
      {"a record added", [](DownloadList& l) { l.push_front(test::full_record()); }},
      {"a record removed", [](DownloadList& l) { l.erase(l.begin() + 1); }},
      {"records moved", [](DownloadList& l) { std::reverse(l.begin(), l.end()); }},
      {"an id twice", [](DownloadList& l) {
         Download again = l.front();
         again.title = "another";
         l.push_back(again);
       }},
      {"the twin gone", [](DownloadList& l) { l.pop_back(); }},
      {"nothing left", [](DownloadList& l) { l.clear(); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change(*store->downloads.write());
    persist_downloads(*store);
    std::string expected;
    serialize_download_list(*store->downloads.read(), expected);
    EXPECT_EQ(read_file(tmp / "downloads.json"), expected);
  }
}

// A save reads the list a part at a time, with changes in between: every record that stays in
// the list the whole time is read once, in list order, whatever was added or removed meanwhile.
TEST(ListSnapshot, ReadInPartsEveryRecordThatStaysIsReadOnceInOrder) {
  const auto record = [](const std::string& id) {
    Download d;
    d.id = id;
    d.fileName = id + ".bin";
    return d;
  };
  const auto erase = [](DownloadList& l, const std::string& id) {
    std::erase_if(l, [&](const Download& d) { return d.id == id; });
  };
  struct Case {
    const char* name;
    std::function<void(DownloadList&)> between;  // after r0..r3 were read
  };
  const std::vector<Case> cases{
      {"nothing", [](DownloadList&) {}},
      {"adds at the front", [&](DownloadList& l) { l.push_front(record("n1")); l.push_front(record("n2")); }},
      {"the last record read removed", [&](DownloadList& l) { erase(l, "r3"); }},
      {"records read before it removed", [&](DownloadList& l) { erase(l, "r0"); erase(l, "r1"); }},
      {"an unread record removed", [&](DownloadList& l) { erase(l, "r6"); }},
      {"adds and removals", [&](DownloadList& l) {
         l.push_front(record("n1"));
         erase(l, "r2");
         erase(l, "r3");
         erase(l, "r8");
       }},
      {"every record read removed", [&](DownloadList& l) {
         for (const auto* id : {"r0", "r1", "r2", "r3"}) erase(l, id);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadList list;
    for (int i = 0; i < 10; ++i) list.push_back(record("r" + std::to_string(i)));
    const DownloadList before = list;
    ListSnapshot snapshot;
    snapshot.begin();
    std::uint64_t writes = 1;
    ASSERT_TRUE(snapshot.read_some(list, writes, 4));
    c.between(list);
    while (snapshot.read_some(list, ++writes, 4)) {
    }
    std::vector<std::string> read;
    for (const auto* d : snapshot.order) read.push_back(d->id);
    // What stayed the whole time, in its order.
    std::vector<std::string> stayed;
    for (const auto& d : before)
      if (std::any_of(list.begin(), list.end(), [&](const Download& now) { return now.id == d.id; }))
        stayed.push_back(d.id);
    std::vector<std::string> read_of_stayed;
    for (const auto& id : read)
      if (std::find(stayed.begin(), stayed.end(), id) != stayed.end()) read_of_stayed.push_back(id);
    EXPECT_EQ(read_of_stayed, stayed);
    EXPECT_EQ(std::set<std::string>(read.begin(), read.end()).size(), read.size()) << "a record was read twice";
  }
}

// A removal whose commit failed puts its record back where it stood, among the records a pass
// read already, and no journal file holds it: the pass must still read it.
// A record is found where it stands whatever the list did since it was last found there: adds
// before it, removals before it, its own removal, more adds than the look around its old place.
TEST(RecordPosition, FindsTheRecordWhereverTheListMovedIt) {
  TempDir tmp;
  const auto store = load_store(tmp.path());
  DownloadList list;
  const auto record = [](const std::string& id) {
    Download d;
    d.id = id;
    return d;
  };
  for (int i = 0; i < 50; ++i) list.push_back(record("r" + std::to_string(i)));
  const auto where = [&](const std::string& id) { return record_position(*store, list, id); };
  const auto check = [&](const std::string& id) {
    const auto at = where(id);
    const auto it = std::find_if(list.begin(), list.end(), [&](const Download& d) { return d.id == id; });
    if (it == list.end()) return !at.has_value();
    return at == static_cast<std::size_t>(it - list.begin());
  };
  EXPECT_TRUE(check("r30"));
  for (int i = 0; i < 3; ++i) list.push_front(record("a" + std::to_string(i)));
  EXPECT_TRUE(check("r30"));
  list.erase(list.begin() + 5, list.begin() + 10);
  EXPECT_TRUE(check("r30"));
  EXPECT_TRUE(check("r31")) << "another id than the one last found";
  EXPECT_TRUE(check("r30"));
  list.erase(list.begin() + *where("r30"));
  EXPECT_TRUE(check("r30")) << "gone";
  EXPECT_TRUE(check("r29"));
  for (int i = 0; i < 40; ++i) list.push_front(record("b" + std::to_string(i)));
  EXPECT_TRUE(check("r29")) << "further than the look around its old place";
  EXPECT_TRUE(check("b39"));
  EXPECT_TRUE(check("nowhere"));
  list.clear();
  EXPECT_TRUE(check("b39"));
}

TEST(ListSnapshot, ARecordPutBackBetweenPartsIsRead) {
  DownloadList list;
  for (int i = 0; i < 10; ++i) {
    Download d;
    d.id = "r" + std::to_string(i);
    d.fileName = d.id + ".bin";
    list.push_back(d);
  }
  const DownloadList whole = list;
  std::uint64_t put_backs = 0;
  Download out = list[1];
  list.erase(list.begin() + 1);
  ListSnapshot snapshot;
  snapshot.begin();
  std::uint64_t writes = 1;
  ASSERT_TRUE(snapshot.read_some(list, writes, 4, put_backs));
  list.insert(list.begin() + 1, out);
  ++put_backs;
  while (snapshot.read_some(list, ++writes, 4, put_backs)) {
  }
  std::vector<std::string> read;
  for (const auto* d : snapshot.order) read.push_back(d->id);
  std::vector<std::string> expected;
  for (const auto& d : whole) expected.push_back(d.id);
  EXPECT_EQ(read, expected);
}

TEST(PersistDownloads, FailedSaveIsLoggedWithTheBareNameAndLeavesTheListDirty) {
  TempDir tmp;
  const auto store = load_store(tmp.path());
  *store->downloads.write() = kListA;
  store->dirty = true;
  FaultyOps ops;
  ops.fail = FaultyOps::Step::Sync;
  log::ScopedCapture capture;
  persist_downloads(*store, ops);
  EXPECT_TRUE(store->dirty) << "the next checkpoint must try again";
  const auto lines = store_lines(capture);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "saving downloads.json failed: flushing downloads.tmp: " +
                          std::make_error_code(std::errc::io_error).message());
  EXPECT_FALSE(std::filesystem::exists(tmp / "downloads.json"));
  EXPECT_EQ(*store->downloads.read(), kListA);

  persist_downloads(*store);
  EXPECT_FALSE(store->dirty);
  EXPECT_EQ(read_file(tmp / "downloads.json"), list_text(kListA));
}

// A folder that stays unwritable fails every checkpoint's save: the log hears of the first
// failure and of a new error, not of every repeat.
TEST(PersistDownloads, RepeatedFailureIsLoggedOnceUntilTheErrorChanges) {
  TempDir tmp;
  const auto store = load_store(tmp.path());
  *store->downloads.write() = kListA;
  FaultyOps ops;
  ops.fail = FaultyOps::Step::Sync;
  log::ScopedCapture capture;
  for (int i = 0; i < 5; ++i) persist_downloads(*store, ops);
  EXPECT_EQ(store_lines(capture).size(), 1u);
  ops.fail = FaultyOps::Step::Open;
  for (int i = 0; i < 5; ++i) persist_downloads(*store, ops);
  auto lines = store_lines(capture);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("saving downloads.json failed: creating downloads.tmp: ", 0), 0u) << lines[1];
  EXPECT_TRUE(store->dirty);
  // A success in between makes the next failure a first one again.
  persist_downloads(*store);
  persist_downloads(*store, ops);
  EXPECT_EQ(store_lines(capture).size(), 3u);
}

TEST(FailureLog, FirstFailureChangesOfErrorAndThenOnceAPeriod) {
  using namespace std::chrono_literals;
  FailureLog failures(60s);
  const FailureLog::Clock::time_point t0{};
  struct Step {
    std::chrono::seconds at;
    const char* message;
    bool logged;
    int passed_over;  // reported with a logged line
  };
  const Step steps[] = {{0s, "a", true, 0},  {1s, "a", false, 0}, {59s, "a", false, 0}, {60s, "a", true, 2},
                        {61s, "b", true, 0}, {62s, "a", true, 0},  {63s, "a", false, 0}, {200s, "a", true, 1}};
  for (const auto& step : steps) {
    EXPECT_EQ(failures.should_log(step.message, t0 + step.at), step.logged) << step.at.count();
    if (step.logged) {
      EXPECT_EQ(failures.passed_over(), step.passed_over) << step.at.count();
    }
  }
  failures.succeeded();
  EXPECT_TRUE(failures.should_log("a", t0 + 201s));
}

// Holds the save lock inside the flush until released, so a second save must queue behind it.
class SlowSyncOps : public platform::FileOps {
 public:
  std::atomic<bool> in_sync{false};
  std::atomic<bool> release{false};
  std::error_code sync(int fd) override {
    in_sync = true;
    while (!release) std::this_thread::yield();
    return FileOps::sync(fd);
  }
};

TEST(PersistDownloads, ChangeDuringASaveIsWrittenByTheSaveThatFollows) {
  TempDir tmp;
  const auto store = load_store(tmp.path());
  *store->downloads.write() = kListB;
  SlowSyncOps slow;
  std::thread checkpoint([&] { persist_downloads(*store, slow); });
  while (!slow.in_sync) std::this_thread::yield();

  // A job ends while the checkpoint is writing: the list changes, then the job saves.
  {
    auto list = store->downloads.write();
    list->insert(list->begin(), test::full_record());
  }
  store->dirty = true;
  std::atomic<bool> job_done{false};
  std::thread job([&] {
    persist_downloads(*store);
    job_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(job_done) << "the job's save must wait for the checkpoint's";
  slow.release = true;
  checkpoint.join();
  job.join();
  EXPECT_FALSE(store->dirty);
  EXPECT_EQ(read_file(tmp / "downloads.json"), list_text(kListA));
  EXPECT_EQ(read_file(tmp / "downloads.bak"), list_text(kListB));
}

}  // namespace
}  // namespace velloran
