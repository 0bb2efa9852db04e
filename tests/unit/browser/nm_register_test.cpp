#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "native_host/extension_id.h"
#include "native_host/program_file.h"
#include "nm_register/nm_register.h"

namespace velloran {
namespace {

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class Registration : public ::testing::Test {
 protected:
  std::filesystem::path root = std::filesystem::temp_directory_path() / ("vl-nmreg-" + std::to_string(::getpid()));
  RegistrationTarget target;
  void SetUp() override {
    std::filesystem::remove_all(root);
    target.home = root / "home";
    target.config_home = root / "home" / ".config";
    target.program = "/opt/Velloran \"x\"/velloran";
    std::filesystem::create_directories(target.config_home);
  }
  void TearDown() override { std::filesystem::remove_all(root); }
};

// A fresh account: no browser has run yet, not even ~/.config exists. Every browser's folder is
// made, private to the user; a folder a browser made itself keeps its mode and its other hosts.
TEST_F(Registration, WritesEveryBrowsersFolderCreatingWhatIsMissing) {
  std::filesystem::remove_all(target.home);
  auto result = register_native_host(target);
  EXPECT_EQ(result.failed, std::vector<std::string>{});
  const std::vector<std::string> expected{
      (target.config_home / "google-chrome" / "NativeMessagingHosts").string(),
      (target.config_home / "microsoft-edge" / "NativeMessagingHosts").string(),
      (target.config_home / "BraveSoftware" / "Brave-Browser" / "NativeMessagingHosts").string(),
      (target.config_home / "chromium" / "NativeMessagingHosts").string(),
      (target.home / ".mozilla" / "native-messaging-hosts").string()};
  EXPECT_EQ(result.written, expected);
  for (const auto& folder : expected) {
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(folder) / "com.velloran.host.json")) << folder;
  }
  for (const auto& made : {target.home, target.config_home, target.config_home / "BraveSoftware",
                           target.config_home / "chromium" / "NativeMessagingHosts", target.home / ".mozilla"}) {
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }

  // The browser's own folder, as it made it, with a host of another program in it.
  std::filesystem::remove_all(target.config_home / "chromium");
  std::filesystem::create_directories(target.config_home / "chromium" / "NativeMessagingHosts");
  ::chmod((target.config_home / "chromium").c_str(), 0755);
  const auto foreign = target.config_home / "chromium" / "NativeMessagingHosts" / "org.other.host.json";
  std::ofstream(foreign) << "{\"name\":\"org.other.host\"}";
  result = register_native_host(target);
  EXPECT_EQ(result.failed, std::vector<std::string>{});
  EXPECT_EQ(result.written, expected);
  EXPECT_EQ(read(foreign), "{\"name\":\"org.other.host\"}");
  struct stat st {};
  ASSERT_EQ(::stat((target.config_home / "chromium").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  const auto chromium = nlohmann::json::parse(read(target.config_home / "chromium" / "NativeMessagingHosts" / "com.velloran.host.json"));
  EXPECT_EQ(chromium["name"], "com.velloran.host");
  EXPECT_EQ(chromium["path"], target.program.string());
  EXPECT_EQ(chromium["type"], "stdio");
  EXPECT_EQ(chromium["allowed_origins"][0], "chrome-extension://" + std::string(kChromiumExtensionId) + "/");
  EXPECT_FALSE(chromium.contains("allowed_extensions"));
  const auto firefox = nlohmann::json::parse(read(target.home / ".mozilla" / "native-messaging-hosts" / "com.velloran.host.json"));
  EXPECT_EQ(firefox["allowed_extensions"], nlohmann::json::array({std::string(kFirefoxExtensionId)}));
  EXPECT_FALSE(firefox.contains("allowed_origins"));

  // Again after the program moved: the new path, the old manifest kept as the backup.
  target.program = "/usr/bin/velloran";
  EXPECT_EQ(register_native_host(target).written.size(), 5u);
  EXPECT_EQ(nlohmann::json::parse(read(target.config_home / "chromium" / "NativeMessagingHosts" / "com.velloran.host.json"))["path"],
            "/usr/bin/velloran");
  EXPECT_TRUE(std::filesystem::exists(target.config_home / "chromium" / "NativeMessagingHosts" / "com.velloran.host.bak"));
}

TEST_F(Registration, ManifestTextIsPrettySortedWithoutFinalLineBreak) {
  const std::string text = firefox_manifest("/usr/bin/velloran");
  EXPECT_EQ(text, "{\n  \"allowed_extensions\": [\n    \"" + std::string(kFirefoxExtensionId) +
                      "\"\n  ],\n  \"description\": \"Velloran browser integration\",\n  \"name\": "
                      "\"com.velloran.host\",\n  \"path\": \"/usr/bin/velloran\",\n  \"type\": \"stdio\"\n}");
}

// A folder that cannot be made or written is reported, naming it, and every other browser's
// folder is still written: Chromium and Firefox come after Edge and Brave in the order.
TEST_F(Registration, AFolderThatCannotBeWrittenLeavesTheOthersWritten) {
  const auto chrome = target.config_home / "google-chrome" / "NativeMessagingHosts";
  const auto edge = target.config_home / "microsoft-edge" / "NativeMessagingHosts";
  const auto brave = target.config_home / "BraveSoftware" / "Brave-Browser" / "NativeMessagingHosts";
  const auto chromium = target.config_home / "chromium" / "NativeMessagingHosts";
  const auto firefox = target.home / ".mozilla" / "native-messaging-hosts";
  // Edge's hosts folder is a file; Brave's top folder is a file; Firefox's folder exists but its
  // manifest's place is taken by a folder, which no rename can replace.
  std::filesystem::create_directories(edge.parent_path());
  std::ofstream(edge) << "not a folder";
  std::ofstream(target.config_home / "BraveSoftware") << "not a folder";
  std::filesystem::create_directories(firefox / "com.velloran.host.json" / "inside");
  const auto result = register_native_host(target);
  EXPECT_EQ(result.written, (std::vector<std::string>{chrome.string(), chromium.string()}));
  ASSERT_EQ(result.failed.size(), 3u);
  EXPECT_NE(result.failed[0].find(edge.string()), std::string::npos) << result.failed[0];
  EXPECT_NE(result.failed[1].find((target.config_home / "BraveSoftware").string()), std::string::npos) << result.failed[1];
  EXPECT_NE(result.failed[2].find((firefox / "com.velloran.host.json").string()), std::string::npos) << result.failed[2];
  for (const auto& folder : {chrome, chromium}) {
    EXPECT_EQ(nlohmann::json::parse(read(folder / "com.velloran.host.json"))["path"], target.program.string()) << folder;
  }
  EXPECT_EQ(read(edge), "not a folder");

  // Without a home folder, only Firefox's folder (which is under it) fails.
  const auto homeless = register_native_host(RegistrationTarget{target.config_home, {}, target.program});
  EXPECT_EQ(homeless.written, (std::vector<std::string>{chrome.string(), chromium.string()}));
  ASSERT_EQ(homeless.failed.size(), 3u);
  EXPECT_NE(homeless.failed[2].find("no home folder"), std::string::npos) << homeless.failed[2];
}

// A running program whose file is replaced under it, as a package upgrade does: the kernel's
// link then ends in " (deleted)", and the path to hand on is the program now in its place, or
// none when nothing runnable is there.
TEST_F(Registration, ThePathOfAReplacedProgramIsTheOneNowInItsPlace) {
  const auto program = root / "bin" / "velloran";
  std::filesystem::create_directories(program.parent_path());
  std::filesystem::copy_file("/bin/sleep", program);
  char* argv[] = {const_cast<char*>("velloran"), const_cast<char*>("30"), nullptr};
  char* env[] = {nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, env), 0);
  const std::filesystem::path exe = "/proc/" + std::to_string(pid) + "/exe";
  EXPECT_EQ(native_host::program_file(exe), program);

  // Upgraded: a new file renamed over the running one.
  std::filesystem::copy_file("/bin/true", root / "bin" / "velloran.new");
  std::filesystem::rename(root / "bin" / "velloran.new", program);
  EXPECT_EQ(std::filesystem::read_symlink(exe).string(), program.string() + " (deleted)");
  EXPECT_EQ(native_host::program_file(exe), program);

  // Removed, or something that is not a program in its place.
  std::filesystem::remove(program);
  EXPECT_EQ(native_host::program_file(exe), std::nullopt);
  std::ofstream(program) << "not a program";
  std::filesystem::permissions(program, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(native_host::program_file(exe), std::nullopt);
  std::filesystem::remove(program);
  std::filesystem::create_directory(program);
  EXPECT_EQ(native_host::program_file(exe), std::nullopt);

  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(native_host::program_file(), std::filesystem::read_symlink("/proc/self/exe")) << "our own, in place";
}

// A host program named by hand that does not exist is never written into a manifest.
TEST_F(Registration, AMissingHostProgramIsNeverWritten) {
  set_host_program(root / "no-such-program");
  const RegistrationTarget missing = RegistrationTarget::current();
  EXPECT_TRUE(missing.program.empty());
  const auto refused = register_native_host(RegistrationTarget{target.config_home, target.home, missing.program});
  EXPECT_TRUE(refused.written.empty());
  EXPECT_EQ(refused.failed, std::vector<std::string>{"the program's own path is unknown"});
  EXPECT_FALSE(std::filesystem::exists(target.config_home / "chromium"));
  set_host_program("/bin/true");
  EXPECT_EQ(RegistrationTarget::current().program, "/bin/true");
  set_host_program({});
}

}  // namespace
}  // namespace velloran
