// The download list commands through the dispatcher: queue order, notes, re-adding, opening
// files, and link list files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "commands_fixture.h"

namespace velloran::testing {
namespace {

using nlohmann::json;

class ListCommands : public CommandsFixture {
 protected:
  json add_paused(const std::string& url, json extra = json::object()) {
    json req = {{"url", url}, {"startPaused", true}};
    req.update(extra);
    return ok("add_download", json{{"req", req}});
  }
  void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
  }
  std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Points a record at a file name of the test's choosing.
  void set_file(const std::string& id, const std::string& dir, const std::string& name) {
    ASSERT_TRUE(update_download(*manager->store, id, [&](Download& d) {
      d.dir = dir;
      d.fileName = name;
    }));
  }
};

TEST_F(ListCommands, MoveUpSetQueueAndDescription) {
  const auto a = add_paused("http://127.0.0.1:1/a.zip");
  const auto b = add_paused("http://127.0.0.1:1/b.zip");
  const std::string id = a["id"];
  const auto smallest = std::min(a["priority"].get<std::int64_t>(), b["priority"].get<std::int64_t>());
  EXPECT_EQ(ok("move_up", json{{"id", id}}), nullptr);
  EXPECT_EQ(record(id)->priority, smallest - 1);
  EXPECT_EQ(ok("move_up", json{{"id", id}}), nullptr);  // already first: lower still
  EXPECT_EQ(record(id)->priority, smallest - 2);
  EXPECT_EQ(ok("move_up", json{{"id", "nobody"}}), nullptr);

  const struct {
    const char* queue;
    const char* stored;
  } queues[] = {{"scheduled", "scheduled"}, {"Scheduled", "main"}, {"other", "main"}};
  for (const auto& q : queues) {
    EXPECT_EQ(ok("set_queue", json{{"id", id}, {"queue", q.queue}}), nullptr);
    EXPECT_EQ(record(id)->queue, q.stored) << q.queue;
  }

  std::string long_note;
  for (int i = 0; i < 600; ++i) long_note += "\xC3\xA9";
  EXPECT_EQ(ok("set_description", json{{"id", id}, {"description", "  " + long_note + "  "}}), nullptr);
  EXPECT_EQ(record(id)->description.size(), 1000U);  // 500 characters of two bytes
  EXPECT_EQ(ok("set_description", json{{"id", id}, {"description", " \t "}}), nullptr);
  EXPECT_EQ(record(id)->description, "");
  EXPECT_EQ(error("set_description", json{{"id", "nobody"}, {"description", "x"}}), "Download not found");
  // Each change was announced.
  std::size_t upserts = 0;
  for (const auto& e : events_of(id)) upserts += e.name == "download:upsert";
  EXPECT_GE(upserts, 7U);
}

TEST_F(ListCommands, RedownloadAddsANewRecordAndLeavesTheSettingAlone) {
  settings([](Settings& s) { s.onDuplicate = "skip"; });
  const auto a = add_paused("http://127.0.0.1:1/same.zip", json{{"description", "note"}});
  const auto again = ok("redownload", json{{"id", a["id"]}});
  EXPECT_NE(again["id"], a["id"]);
  EXPECT_EQ(again["url"], a["url"]);
  EXPECT_EQ(again["description"], "note");
  EXPECT_EQ(list_size(), 2U);
  EXPECT_EQ(manager->store->settings.read()->onDuplicate, "skip");
  EXPECT_EQ(error("redownload", json{{"id", "nobody"}}), "Download not found");
}

TEST_F(ListCommands, OpenFileRevealsProgramsAndOpensDocuments) {
  const std::string id = add_paused("http://127.0.0.1:1/f.bin")["id"];
  const auto dir = root / "files";
  std::filesystem::create_directories(dir);
  write_file(dir / "setup.EXE", "x");
  write_file(dir / "report.pdf", "x");
  write_file(dir / "tool", "x");
  ::chmod((dir / "tool").c_str(), 0755);
  write_file(dir / "run.AppImage", "x");
  write_file(dir / "a.pdf#.exe", "x");
  std::filesystem::create_symlink(dir / "report.pdf", dir / "link.pdf");
  std::filesystem::create_directories(dir / "folder.pdf");
  const struct {
    const char* name;
    const char* answer;
  } cases[] = {{"setup.EXE", "revealed"}, {"report.pdf", "opened"}, {"tool", "revealed"}, {"run.AppImage", "revealed"},
               {"a.pdf#.exe", "revealed"}, {"link.pdf", "revealed"}, {"folder.pdf", "revealed"}};
  for (const auto& c : cases) {
    set_file(id, dir.string(), c.name);
    EXPECT_EQ(ok("open_file", json{{"id", id}}), c.answer) << c.name;
  }
  set_file(id, dir.string(), "gone.pdf");
  EXPECT_EQ(error("open_file", json{{"id", id}}), "The file is not on disk any more");
  EXPECT_EQ(error("open_with", json{{"id", id}}), "The file is not on disk any more");
  set_file(id, dir.string(), "folder.pdf");
  EXPECT_EQ(error("open_with", json{{"id", id}}), "The file is not on disk any more");
  set_file(id, dir.string(), "report.pdf");
  EXPECT_EQ(ok("open_with", json{{"id", id}}), nullptr);
  desktop.opener_error = "No program opens this file";
  EXPECT_EQ(error("open_file", json{{"id", id}}), "No program opens this file");
  EXPECT_EQ(error("open_file", json{{"id", "nobody"}}), "Download not found");
}

TEST_F(ListCommands, FileNamesMustStayInTheirFolder) {
  const std::string id = add_paused("http://127.0.0.1:1/f.bin")["id"];
  const auto dir = root / "files";
  std::filesystem::create_directories(dir);
  for (const char* name : {"../outside.pdf", "sub/../../x", "/etc/passwd", "..", ".", ""}) {
    set_file(id, dir.string(), name);
    EXPECT_EQ(error("open_file", json{{"id", id}}), "Invalid path") << name;
    EXPECT_EQ(error("show_in_folder", json{{"id", id}}), "Invalid path") << name;
    EXPECT_EQ(error("open_with", json{{"id", id}}), "Invalid path") << name;
  }
  // A folder ending in "/" (or several) is the same folder.
  write_file(dir / "report.pdf", "x");
  for (const std::string& folder : {dir.string() + "/", dir.string() + "//", dir.string() + "/./"}) {
    set_file(id, folder, "report.pdf");
    EXPECT_EQ(ok("open_file", json{{"id", id}}), "opened") << folder;
    EXPECT_EQ(desktop.log().back(), "open " + (dir / "report.pdf").string()) << folder;
    EXPECT_EQ(ok("show_in_folder", json{{"id", id}}), nullptr) << folder;
    EXPECT_EQ(ok("open_with", json{{"id", id}}), nullptr) << folder;
    set_file(id, folder, "../outside.pdf");
    EXPECT_EQ(error("open_file", json{{"id", id}}), "Invalid path") << folder;
  }
  // show_in_folder falls back to the folder when the file is gone.
  set_file(id, dir.string(), "gone.pdf");
  EXPECT_EQ(ok("show_in_folder", json{{"id", id}}), nullptr);
  EXPECT_EQ(desktop.log().back(), "reveal " + dir.string());
}

TEST_F(ListCommands, ExportWritesCrLfAndSkipsTorrentsFromFiles) {
  add_paused("http://127.0.0.1:1/plain.zip");
  const std::string media = add_paused("http://127.0.0.1:1/v.mp4")["id"];
  const std::string from_file = add_paused("http://127.0.0.1:1/t.zip")["id"];
  const std::string magnet = add_paused("http://127.0.0.1:1/m.zip")["id"];
  ASSERT_TRUE(update_download(*manager->store, media, [](Download& d) {
    d.kind = DownloadKind::Media;
    d.pageUrl = "http://127.0.0.1:1/watch?v=1";
  }));
  ASSERT_TRUE(update_download(*manager->store, from_file, [](Download& d) {
    d.kind = DownloadKind::Torrent;
    d.url = "/data/torrents/x.torrent";
  }));
  ASSERT_TRUE(update_download(*manager->store, magnet, [](Download& d) {
    d.kind = DownloadKind::Torrent;
    d.url = "magnet:?xt=urn:btih:" + std::string(40, 'c');
  }));
  const auto path = root / "links.txt";
  EXPECT_EQ(ok("export_list", json{{"path", path.string()}, {"ids", nullptr}}), 3);
  EXPECT_EQ(read_file(path), "magnet:?xt=urn:btih:" + std::string(40, 'c') +
                                 "\r\nhttp://127.0.0.1:1/watch?v=1\r\nhttp://127.0.0.1:1/plain.zip\r\n");
  EXPECT_EQ(ok("export_list", json{{"path", path.string()}, {"ids", json::array()}}), 0);
  EXPECT_EQ(read_file(path), "\r\n");
  EXPECT_EQ(ok("export_list", json{{"path", path.string()}, {"ids", {media}}}), 1);
  EXPECT_EQ(error("export_list", json{{"path", "links.txt"}}), "Pick a file to export to");
  EXPECT_FALSE(std::filesystem::exists("links.txt"));
  EXPECT_FALSE(error("export_list", json{{"path", (root / "no" / "such" / "f.txt").string()}}).empty());
}

TEST_F(ListCommands, ImportReadsLinksPausedOnceEach) {
  const auto path = root / "in.txt";
  write_file(path, "first http://127.0.0.1:1/a.zip\r\nhttp://127.0.0.1:1/a.zip\nbad \xFF\xFE bytes http://127.0.0.1:1/b.zip,"
                   "http://127.0.0.1:1/a.zip\r\n");
  EXPECT_EQ(ok("import_list", json{{"path", path.string()}}).dump(), R"({"added":2,"errors":[]})");
  for (const auto& d : *manager->store->downloads.read()) EXPECT_EQ(d.status, DownloadStatus::Paused);
}

TEST_F(ListCommands, ImportSizeCapAndFilesThatAreNotFiles) {
  const auto exact = root / "exact.txt";
  std::string bytes = "http://127.0.0.1:1/x.zip\n";
  bytes.resize(8 * 1024 * 1024, ' ');
  write_file(exact, bytes);
  EXPECT_EQ(ok("import_list", json{{"path", exact.string()}})["added"], 1);
  bytes.push_back(' ');
  write_file(exact, bytes);
  EXPECT_EQ(error("import_list", json{{"path", exact.string()}}), "That file is too large to be a link list");

  // A FIFO with no writer must not hold the command thread.
  const auto fifo = root / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(error("import_list", json{{"path", fifo.string()}}).empty());
  EXPECT_FALSE(error("import_list", json{{"path", root.string()}}).empty());
  EXPECT_FALSE(error("import_list", json{{"path", (root / "missing.txt").string()}}).empty());
  EXPECT_FALSE(error("import_list", json{{"path", "/dev/zero"}}).empty());
}

}  // namespace
}  // namespace velloran::testing
