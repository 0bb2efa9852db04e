// The cookies file: its lines, the checks on what is written, and its private place.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "media/media.h"
#include "support/temp_folder.h"

namespace velloran::media {
namespace {

JarCookie cookie(std::string domain, std::string name = "n", std::string value = "v") {
  JarCookie c;
  c.domain = std::move(domain);
  c.name = std::move(name);
  c.value = std::move(value);
  return c;
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(EngineCookies, LinesOfTheFile) {
  velloran::test::TempFolder temp;
  auto a = cookie(".example.com", "a", "1");
  a.httpOnly = true;
  a.secure = true;
  a.expires = 1.7e9 + 0.9;
  a.path = "/p";
  auto b = cookie("example.com", "b", "2");
  auto c = cookie("example.com", "c", "3");
  c.expires = 1e30;
  const auto path = write_engine_cookies(temp.path(), {a, b, c});
  ASSERT_TRUE(path);
  EXPECT_EQ(read_all(*path),
            "# Netscape HTTP Cookie File\n"
            "#HttpOnly_.example.com\tTRUE\t/p\tTRUE\t1700000000\ta\t1\n"
            "example.com\tFALSE\t/\tFALSE\t0\tb\t2\n"
            "example.com\tFALSE\t/\tFALSE\t9223372036854775807\tc\t3\n");
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  ASSERT_EQ(::stat(path->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700U);
  EXPECT_EQ(path->filename().string().size(), std::string("jar-.txt").size() + 32);

  remove_stale_cookie_files(temp.path());
  EXPECT_FALSE(std::filesystem::exists(*path));
  EXPECT_FALSE(write_engine_cookies(temp.path(), {}));
}

// A crash leaves the private working folders of its engine runs; the next start removes them
// and nothing else of the temporary folder.
TEST(EngineCookies, StaleEngineFilesGoAtStart) {
  velloran::test::TempFolder temp;
  namespace fs = std::filesystem;
  const auto jar = write_engine_cookies(temp.path(), {cookie("a.com")});
  ASSERT_TRUE(jar);
  PrivateFolder left(temp.path());
  ASSERT_TRUE(left.valid());
  std::ofstream(left.path() / "yt-dlp.conf") << "--exec x\n";
  const auto stale = left.path();
  const auto work = temp.path() / "4f2a9c";  // a download's work folder, kept for --continue
  fs::create_directories(work);
  std::ofstream(work / "video.f1.mp4.part") << "x";
  fs::create_directories(temp.path() / "engine-notes");
  remove_stale_engine_files(temp.path());
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(*jar));
  EXPECT_TRUE(fs::exists(work / "video.f1.mp4.part"));
  EXPECT_TRUE(fs::exists(temp.path() / "engine-notes"));
}

TEST(EngineCookies, WhatIsSkipped) {
  auto tab = cookie("a.com", "n", "x\ty");
  auto newline = cookie("a.com", "n", "x\ny");
  auto blank_path = cookie("a.com");
  blank_path.path = "/a b";
  const std::vector<JarCookie> bad{tab, newline, blank_path, cookie("a_b.com"), cookie("\u00e4.com"), cookie(""),
                                   cookie("a.com", ""), cookie("a.com", std::string(257, 'n')),
                                   cookie("a.com", "n", std::string(8193, 'v')), cookie(std::string(254, 'a'))};
  EXPECT_TRUE(valid_jar_cookies(bad).empty());
  std::vector<JarCookie> many;
  for (int i = 0; i < 450; ++i) many.push_back(cookie("a.com", "n" + std::to_string(i)));
  const auto kept = valid_jar_cookies(many);
  ASSERT_EQ(kept.size(), 400U);
  EXPECT_EQ(kept.back().name, "n399");
}

}  // namespace
}  // namespace velloran::media
