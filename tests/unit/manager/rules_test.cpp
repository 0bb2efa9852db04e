// The manager's pure rules: final-failure words, retry delays, connection counts, site logins,
// HTTP dates, the tooltip text, the schedule window and the placement of a finished file.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "manager/operations.h"

using namespace velloran;

TEST(FinalFailure, WordsMatchAsWords) {
  struct Case {
    std::string message;
    bool final;
  } cases[] = {
      {"File not found on the server (404).", true},
      {"Access denied by the server (403). The link may need a login or has expired.", true},
      {"This video is private", true},
      {"Format not supported", true},
      {"Invalid torrent file", true},
      {"Disk write failed: No space left on device", true},
      {"Video unavailable", true},
      {"The server's certificate is not trusted: SSL certificate problem: certificate has expired", true},
      {"The proxy refused the user name or password. Check them in Settings \u2192 Network.", true},
      {"Retrying in 5s: The proxy refused the user name or password. Check them in Settings \u2192 Network.", true},
      {"Could not connect to the server", false},
      {"Connection closed early (40412 of 90000 bytes)", false},  // a byte count, not a status
      {"Connection closed early (1000 of 4033 bytes)", false},
      {"Server answered 503", false},
      {"Connection timed out", false},
      {"invalid answer", false},  // the words are case-sensitive
      {"Invalidated cache", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_final_failure(c.message), c.final) << c.message;
}

// An HTTP failure is final by its kind alone: its words may name any number.
TEST(FinalFailure, HttpFailuresByKindNotByWords) {
  using K = HttpFailure::Kind;
  const auto http = [](std::string message, HttpFailure why) {
    TransferOutcome o{TransferOutcome::Kind::failed, {}, std::move(message)};
    o.http = why;
    return o;
  };
  struct Case {
    TransferOutcome outcome;
    bool final;
  } cases[] = {
      {http("Connection closed early (403 of 90000 bytes)", {K::network}), false},
      {http("Connection closed early (404 of 90000 bytes)", {K::network}), false},
      {http("Too many connection errors: Server answered 500", HttpFailure::of_status(500)), false},
      {http("Server answered 405", HttpFailure::of_status(405)), false},
      {http("Server busy (503)", HttpFailure::of_status(503)), false},
      {http("The server rejected the resume position (416).", HttpFailure::of_status(416)), false},
      {http("Access denied by the server (403). The link may need a login or has expired.",
            HttpFailure::of_status(401)),
       true},
      {http("Server answered 403. The link may have expired.", HttpFailure::of_status(403)), true},
      {http("File not found on the server (404).", HttpFailure::of_status(410)), true},
      {http("Disk write failed: No space left on device", {K::disk_write}), true},
      {http("Cannot create file: Permission denied", {K::disk_denied}), true},
      {http("Cannot create file: No space left on device", {K::disk}), false},
      {http("The server's certificate is not trusted: expired", {K::certificate}), true},
      {http("Too many redirects", {K::redirect}), true},
      {http("whatever the proxy said", {K::proxy_login}), true},
      {http("The server announced an impossible size (9223372036854775808 bytes)", {K::impossible_size}), true},
      {http("The file changed on the server (size mismatch)", {K::file_changed}), false},
      {http("The server sent a malformed answer (two different lengths)", {K::malformed}), false},
      {http("Internal error: Invalid argument", {K::internal}), false},
      // Without a kind (the video and torrent branches) the flag and the words decide.
      {TransferOutcome{TransferOutcome::Kind::failed, {}, "This video is private"}, true},
      {TransferOutcome{TransferOutcome::Kind::failed, {}, "Torrent error: stopped", true}, true},
      {TransferOutcome{TransferOutcome::Kind::failed, {}, "Engine ended early"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(fails_for_good(c.outcome), c.final) << c.outcome.message;
}

TEST(RetryDelay, DoublesUpToTwoMinutes) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 5},  {1, 10}, {2, 20}, {3, 40},
                                                           {4, 80}, {5, 120}, {9, 120}, {4000000000u, 120}};
  for (const auto& [retries, seconds] : cases) EXPECT_EQ(retry_delay_seconds(retries), seconds) << retries;
}

TEST(ConnectionCount, CapsAndServerLimits) {
  const std::map<std::string, std::uint32_t> limits{{"example.com", 4}, {"cdn.example.com", 2}, {"zero.org", 0}};
  struct Case {
    std::uint32_t max;
    std::optional<std::uint32_t> cap;
    std::string host;
    std::uint32_t expected;
  } cases[] = {
      {8, std::nullopt, "other.net", 8},
      {8, std::nullopt, "cdn.example.com", 2},
      {8, std::nullopt, "img.example.com", 4},
      {8, std::nullopt, "example.com", 4},
      {8, std::nullopt, "badexample.com", 8},  // ends with the letters, not with ".example.com"
      {8, std::nullopt, "zero.org", 8},        // a limit of 0 is ignored
      {0, std::nullopt, "other.net", 1},
      {8, 3u, "other.net", 3},
      {8, 3u, "cdn.example.com", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(connection_count(c.max, c.cap, limits, c.host), c.expected) << c.host;
}

TEST(SiteLogin, MatchesHostPathAndSubdomains) {
  const std::vector<SiteLogin> logins{{"  ", "u", "p"},
                                      {"https://files.example.com/", "alice", "secret"},
                                      {"intranet:8080/docs", "bob", "pw"},
                                      {"empty.org", "", "x"}};
  struct Case {
    std::string link;
    std::optional<std::string> auth;
  } cases[] = {
      {"https://files.example.com/a.zip", "Basic YWxpY2U6c2VjcmV0"},
      {"https://eu.files.example.com/a.zip", "Basic YWxpY2U6c2VjcmV0"},
      {"https://notfiles.example.com/a.zip", std::nullopt},
      {"http://intranet:8080/docs/x.pdf", "Basic Ym9iOnB3"},
      {"http://intranet:8080/docsx/x.pdf", std::nullopt},
      {"http://intranet/docs/x.pdf", std::nullopt},
      {"https://empty.org/f", std::nullopt},  // an entry without a user is never used
      {"not a link", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(site_login_authorization(logins, c.link), c.auth) << c.link;
}

TEST(HttpDate, ThreeFormsAndTheirChecks) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Mon, 06 Nov 1994 08:49:37 GMT", std::nullopt},  // wrong weekday
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 31 Dec 1969 23:59:59 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_http_date(c.text), c.seconds) << c.text;
}

TEST(Tooltip, SumsDownloadingItems) {
  const auto item = [](std::string status, std::uint64_t done, std::uint64_t total, std::uint64_t speed) {
    return nlohmann::json{{"id", "x"}, {"status", status}, {"done", done}, {"total", total}, {"speed", speed}};
  };
  const std::uint64_t mb = 1 << 20;
  EXPECT_EQ(tray_tooltip_text(nlohmann::json::array()), "Velloran");
  EXPECT_EQ(tray_tooltip_text(nlohmann::json::array({item("downloading", 30 * mb, 100 * mb, 1572864),
                                                     item("downloading", 10 * mb, 0, 524288),
                                                     item("paused", 1, 2, 999999)})),
            "Velloran \xE2\x80\x94 2 downloading \xC2\xB7 30% \xC2\xB7 2.0 MB/s");
  EXPECT_EQ(tray_tooltip_text(nlohmann::json::array({item("downloading", 5, 0, 0)})),
            "Velloran \xE2\x80\x94 1 downloading \xC2\xB7 0.0 MB/s");
}

TEST(ScheduleWindow, DaysAndMidnight) {
  Schedule night{true, 1320, 360, {}, "none"};
  Schedule weekdays{true, 1320, 360, {1, 2, 3, 4, 5}, "none"};
  Schedule off{false, 0, 1440, {}, "none"};
  Schedule empty{true, 600, 600, {}, "none"};
  Schedule day{true, 540, 1020, {}, "none"};
  struct Case {
    const Schedule* schedule;
    int minute;
    int weekday;
    bool open;
  } cases[] = {
      {&night, 23 * 60 + 30, 3, true}, {&night, 5 * 60 + 59, 3, true}, {&night, 6 * 60, 3, false},
      {&night, 12 * 60, 3, false},     {&weekdays, 23 * 60 + 30, 0, false}, {&weekdays, 23 * 60 + 30, 1, true},
      {&off, 12 * 60, 3, false},       {&empty, 600, 3, false},        {&day, 540, 3, true},
      {&day, 1019, 3, true},           {&day, 1020, 3, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(schedule_window_open(*c.schedule, {c.minute, c.weekday}), c.open) << c.minute << " day " << c.weekday;
  EXPECT_EQ(parallel_limit(0), 1u);
  EXPECT_EQ(parallel_limit(40), 16u);
  EXPECT_EQ(parallel_limit(5), 5u);
}

namespace {

std::filesystem::path scratch(const std::string& name) {
  auto dir = std::filesystem::path(VELLORAN_BINARY_DIR) / "test-tmp" / (name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

void write(const std::filesystem::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

TEST(Placement, NeverOverwritesAnExistingFile) {
  const auto dir = scratch("placement");
  write(dir / "report.pdf", "old");
  write(dir / "report.pdf.vlpart", "new");
  const auto placed = place_finished_file(dir / "report.pdf.vlpart", dir / "report.pdf");
  ASSERT_TRUE(placed.path) << placed.error;
  EXPECT_EQ(placed.path->filename(), "report (2).pdf");
  EXPECT_EQ(read(dir / "report.pdf"), "old");
  EXPECT_EQ(read(dir / "report (2).pdf"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "report.pdf.vlpart"));

  // Into a missing folder: created on the way.
  write(dir / "b.vlpart", "b");
  const auto nested = place_finished_file(dir / "b.vlpart", dir / "sub" / "deeper" / "b.bin");
  ASSERT_TRUE(nested.path);
  EXPECT_EQ(read(dir / "sub" / "deeper" / "b.bin"), "b");

  // A part file that is gone: the error names the move.
  const auto missing = place_finished_file(dir / "gone.vlpart", dir / "gone.bin");
  EXPECT_FALSE(missing.path);
  EXPECT_TRUE(missing.error.starts_with("Could not move the finished file into place: ")) << missing.error;
  std::filesystem::remove_all(dir);
}

// A folder that accepts no new name while this process has it: a read-only bind mount over it
// (as root, whom permissions do not stop) or its permissions.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(std::filesystem::path at) : path(std::move(at)) {
    if (::geteuid() == 0) {
      mounted = ::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                ::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    } else {
      std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
      mounted = true;
    }
  }
  ~ReadOnlyFolder() {
    if (::geteuid() == 0) ::umount2(path.c_str(), MNT_DETACH);
    else std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  [[nodiscard]] bool holds() const { return mounted; }

 private:
  std::filesystem::path path;
  bool mounted = false;
};

// The name told to the record before the move (`before_move`) always names the part file, so a
// record that has the new name finds its bytes: after a kill right after the telling, and when
// the folder then refuses the move into place. The name that was free is then not taken either.
TEST(Placement, TheNameToldBeforeTheMoveNamesThePartFile) {
  struct Killed {};
  for (const bool refused : {false, true}) {
    const auto dir = scratch(refused ? "placement-refused" : "placement-killed");
    write(dir / "f.bin", "another file");
    write(dir / "f.bin.vlpart", "finished bytes");
    std::vector<std::filesystem::path> told;
    const auto tell = [&](const std::filesystem::path& name) {
      told.push_back(name);
      if (!refused) throw Killed{};
    };
    std::optional<Placement> placed;
    {
      std::optional<ReadOnlyFolder> read_only;
      if (refused) {
        read_only.emplace(dir);
        ASSERT_TRUE(read_only->holds()) << "no read-only folder";
      }
      try {
        placed = place_finished_file(dir / "f.bin.vlpart", dir / "f.bin", tell);
      } catch (const Killed&) {
      }
    }
    if (refused) {
      ASSERT_TRUE(placed);
      EXPECT_FALSE(placed->path) << refused;
      EXPECT_TRUE(placed->error.starts_with("Could not move the finished file into place: ")) << placed->error;
    }
    // What the record names, told or kept, holds the bytes.
    auto record_name = told.empty() ? dir / "f.bin" : told.back();
    record_name += ".vlpart";
    EXPECT_EQ(read(record_name), "finished bytes") << refused << ": " << record_name;
    EXPECT_EQ(read(dir / "f.bin"), "another file") << refused;
    std::filesystem::remove_all(dir);
  }
}

TEST(Placement, AcrossFileSystemsCopiesAndDeletes) {
  // /dev/shm is a separate tmpfs on Linux: the rename fails with EXDEV there.
  if (!std::filesystem::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  const auto dir = scratch("placement-xdev");
  const auto part = std::filesystem::path("/dev/shm") / ("velloran-part-" + std::to_string(::getpid()));
  const std::string bytes(3 << 20, 'x');
  write(part, bytes);
  write(dir / "big.bin", "taken");
  const auto placed = place_finished_file(part, dir / "big.bin");
  ASSERT_TRUE(placed.path) << placed.error;
  EXPECT_EQ(placed.path->filename(), "big (2).bin");
  EXPECT_EQ(read(*placed.path), bytes);
  EXPECT_EQ(read(dir / "big.bin"), "taken");
  EXPECT_FALSE(std::filesystem::exists(part));
  std::filesystem::remove_all(dir);
}

TEST(RequireAbsoluteDir, AbsoluteWithoutParentSteps) {
  EXPECT_TRUE(require_absolute_dir("/home/u/Downloads"));
  EXPECT_FALSE(require_absolute_dir("Downloads"));
  EXPECT_FALSE(require_absolute_dir("/home/u/../root"));
  EXPECT_FALSE(require_absolute_dir(""));
}
