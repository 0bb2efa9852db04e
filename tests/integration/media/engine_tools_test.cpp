// Finding the tools, the self-update with its texts and marker, the start-up rule and the
// about screen's fields, against stand-in engines.
#include <gtest/gtest.h>

#include <chrono>

#include "fake_engine.h"
#include "media/media.h"
#include "support/temp_folder.h"

namespace velloran::testing {
namespace {

namespace fs = std::filesystem;
using namespace media;
using namespace std::chrono_literals;

class EngineTools : public ::testing::Test {
 protected:
  velloran::test::TempFolder temp;
  fs::path bin = temp.path() / "data" / "bin";
  fs::path program = temp.path() / "program";
  fs::path system = temp.path() / "usr-bin";
  ToolSearch search() const { return ToolSearch{bin, program, system.string()}; }
  MediaTimes times() const {
    MediaTimes t;
    t.update_limit = 2s;
    return t;
  }
};

TEST_F(EngineTools, SearchOrderAndLinks) {
  write_script(system / "yt-dlp", "exit 0\n");
  auto found = find_tool("yt-dlp", search());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, system / "yt-dlp");
  EXPECT_TRUE(found->from_system);

  // A link beside the program or in bin is not taken; on PATH it is.
  fs::create_directories(program);
  fs::create_symlink(system / "yt-dlp", program / "yt-dlp");
  fs::create_directories(bin / "yt-dlp");  // a folder of that name
  EXPECT_EQ(find_tool("yt-dlp", search())->path, system / "yt-dlp");
  fs::remove(program / "yt-dlp");
  write_script(program / "yt-dlp", "exit 0\n");
  EXPECT_EQ(find_tool("yt-dlp", search())->path, program / "yt-dlp");
  EXPECT_FALSE(find_tool("yt-dlp", search())->from_system);
  fs::remove(bin / "yt-dlp");
  write_script(bin / "yt-dlp", "exit 0\n");
  EXPECT_EQ(find_tool("yt-dlp", search())->path, bin / "yt-dlp");
  // A relative PATH entry (the working folder) is never searched.
  EXPECT_FALSE(find_tool("yt-dlp", ToolSearch{temp.path() / "none", std::nullopt, "."}));
}

TEST_F(EngineTools, UpdateTexts) {
  struct Case {
    const char* name;
    std::string script;
    bool ok;
    std::string text;
    bool marker;
  };
  const Case cases[] = {
      {"last non-blank line", "echo 'Updating'; echo 'Updated yt-dlp to x'; echo; echo '  '\n", true,
       "Updated yt-dlp to x", true},
      {"no output", "exit 0\n", true, "Up to date", true},
      {"failure without output", "exit 1\n", false, "update failed", true},
      {"failure with output", "echo out; echo 'ERROR: cannot write' >&2; exit 1\n", false, "ERROR: cannot write", true},
      {"too slow", "sleep 10\n", false, "update timed out", false},
  };
  for (const auto& c : cases) {
    fs::remove_all(bin);
    write_script(program / "yt-dlp", "[ \"$1\" = --ignore-config ] && [ \"$2\" = -U ] || exit 9\n" + c.script);
    const auto r = await_in_test(update_engine(search(), {}, times()));
    EXPECT_EQ(r.ok, c.ok) << c.name;
    EXPECT_EQ(r.text, c.text) << c.name;
    EXPECT_EQ(fs::exists(bin / ".engine-checked"), c.marker) << c.name;
    EXPECT_TRUE(fs::is_regular_file(bin / "yt-dlp")) << c.name << ": copied into bin first";
  }
}

TEST_F(EngineTools, SystemEngineAndMissingEngine) {
  EXPECT_EQ(await_in_test(update_engine(search(), {}, times())).text, "video engine missing");
  write_script(system / "yt-dlp", "touch ran\n");
  const auto r = await_in_test(update_engine(search(), {}, times()));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "The video engine is managed by the system's package manager; update it there.");
  EXPECT_FALSE(fs::exists(bin / "yt-dlp"));
}

// Installed from our package the program lives in /usr/bin, beside Debian's own yt-dlp: that
// engine is the system's, never copied into bin and never asked to replace itself.
TEST_F(EngineTools, EngineBesideAnInstalledProgramIsTheSystems) {
  const auto usr = temp.path() / "usr";
  const auto ran = temp.path() / "ran";
  write_script(usr / "bin" / "yt-dlp", "touch '" + ran.string() + "'\n");
  const ToolSearch installed{bin, usr / "bin", "", {usr}};
  const auto found = find_tool("yt-dlp", installed);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, usr / "bin" / "yt-dlp");
  EXPECT_TRUE(found->from_system);
  const auto r = await_in_test(update_engine(installed, {}, times()));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, kSystemEngineText);
  EXPECT_FALSE(fs::exists(bin / "yt-dlp"));
  EXPECT_FALSE(fs::exists(ran)) << "the system's engine was run with -U";

  // The same files outside the system's folders: the engine shipped beside the program is ours.
  const ToolSearch unpacked{bin, usr / "bin", "", {temp.path() / "elsewhere"}};
  EXPECT_FALSE(find_tool("yt-dlp", unpacked)->from_system);
  EXPECT_TRUE(await_in_test(update_engine(unpacked, {}, times())).ok);
  EXPECT_TRUE(fs::is_regular_file(bin / "yt-dlp"));

  // And the real layout, where this machine has Debian's yt-dlp.
  if (fs::is_regular_file("/usr/bin/yt-dlp")) {
    const auto real = find_tool("yt-dlp", ToolSearch{temp.path() / "none", fs::path("/usr/bin"), ""});
    ASSERT_TRUE(real);
    EXPECT_TRUE(real->from_system);
  }
}

// The update fetches through the proxy of the settings, as the probe and the download do.
TEST_F(EngineTools, UpdateGoesThroughTheProxy) {
  write_script(program / "yt-dlp", "echo \"$https_proxy $*\"\n");
  EngineNetwork network;
  network.proxy = "http://user:secret@127.0.0.1:3128";
  const auto r = await_in_test(update_engine(search(), network, times()));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, "http://user:secret@127.0.0.1:3128 --ignore-config -U");
}

TEST_F(EngineTools, UpdateDueByTheMarker) {
  fs::create_directories(bin);
  const auto marker = bin / ".engine-checked";
  EXPECT_TRUE(update_due(bin, 48h));
  std::ofstream(marker).close();
  const auto now = fs::file_time_type::clock::now();
  const std::pair<std::chrono::hours, bool> cases[] = {{-47h, false}, {-49h, true}, {2h, true}};
  for (const auto& [shift, due] : cases) {
    fs::last_write_time(marker, now + shift);
    EXPECT_EQ(update_due(bin, 48h), due) << shift.count();
  }
}

TEST_F(EngineTools, AboutScreenFields) {
  write_script(bin / "yt-dlp", "echo '2023.03.04' >&2\n");  // prints only to its error output
  write_script(bin / "ffmpeg", "exit 0\n");
  const auto info = await_in_test(engine_info(bin));
  EXPECT_EQ(info["ytdlp"], "");
  EXPECT_EQ(info["ffmpeg"], (bin / "ffmpeg").string());
  write_script(bin / "yt-dlp", "echo '  2023.03.04 '\n");
  EXPECT_EQ(await_in_test(engine_info(bin))["ytdlp"], "2023.03.04");
  // Whose engine it is: ours in bin updates itself; the system's updates with the system.
  EXPECT_EQ(await_in_test(engine_info(search(), times()))["ytdlpSystem"], false);
  fs::remove(bin / "yt-dlp");
  write_script(system / "yt-dlp", "echo '2024.01.02'\n");
  const auto system_info = await_in_test(engine_info(search(), times()));
  EXPECT_EQ(system_info["ytdlp"], "2024.01.02");
  EXPECT_EQ(system_info["ytdlpSystem"], true);
}

}  // namespace
}  // namespace velloran::testing
