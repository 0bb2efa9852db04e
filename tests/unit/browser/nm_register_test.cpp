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
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(result)) << std::get<std::string>(result);
  const std::vector<std::string> expected{
      (target.config_home / "google-chrome" / "NativeMessagingHosts").string(),
      (target.config_home / "microsoft-edge" / "NativeMessagingHosts").string(),
      (target.config_home / "BraveSoftware" / "Brave-Browser" / "NativeMessagingHosts").string(),
      (target.config_home / "chromium" / "NativeMessagingHosts").string(),
      (target.home / ".mozilla" / "native-messaging-hosts").string()};
  EXPECT_EQ(std::get<std::vector<std::string>>(result), expected);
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
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(result)) << std::get<std::string>(result);
  EXPECT_EQ(std::get<std::vector<std::string>>(result), expected);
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
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(register_native_host(target)));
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

TEST_F(Registration, AFailureStopsTheRest) {
  // A file stands where Edge's hosts folder should be: Chrome before it is written, nothing after.
  std::filesystem::create_directories(target.config_home / "microsoft-edge");
  std::ofstream(target.config_home / "microsoft-edge" / "NativeMessagingHosts") << "not a folder";
  auto result = register_native_host(target);
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_NE(std::get<std::string>(result).find("microsoft-edge"), std::string::npos) << std::get<std::string>(result);
  EXPECT_TRUE(std::filesystem::exists(target.config_home / "google-chrome" / "NativeMessagingHosts" / "com.velloran.host.json"));
  EXPECT_FALSE(std::filesystem::exists(target.config_home / "BraveSoftware"));
  EXPECT_FALSE(std::filesystem::exists(target.config_home / "chromium"));
  EXPECT_FALSE(std::filesystem::exists(target.home / ".mozilla"));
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
  EXPECT_TRUE(std::holds_alternative<std::string>(register_native_host(RegistrationTarget{
      target.config_home, target.home, missing.program})));
  EXPECT_FALSE(std::filesystem::exists(target.config_home / "chromium"));
  set_host_program("/bin/true");
  EXPECT_EQ(RegistrationTarget::current().program, "/bin/true");
  set_host_program({});
}

}  // namespace
}  // namespace velloran
