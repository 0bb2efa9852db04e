// The desktop's program for Debian packages, found and started through GIO: a stand-in installer
// declared in a private XDG data folder records the file it was handed. Each case runs in a child
// process, since GIO reads the XDG folders once per process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/opener.h"

namespace velloran {
namespace {

namespace fs = std::filesystem;
constexpr const char* kType = "application/vnd.debian.binary-package";

// Runs `body` in a child with its XDG folders under `root`; the child's exit code.
int in_child(const fs::path& root, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root / "system").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (root / "system-config").c_str(), 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class PackageHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::path(VELLORAN_BINARY_DIR) / "test-tmp" / ("package-handler-" + std::to_string(::getpid()));
    fs::remove_all(root);
    for (const char* d : {"data/applications", "system", "config", "system-config"}) fs::create_directories(root / d);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
};

// A desktop file in the private data folder whose program writes the file it was handed into
// `record`.
void declare_program(const fs::path& root, const std::string& id, const fs::path& record) {
  std::ofstream(root / "data/applications" / id)
      << "[Desktop Entry]\nType=Application\nName=" << id << "\nMimeType=" << kType
      << ";\nExec=/bin/sh -c 'printf %s \"$1\" > " << record.string() << "' sh %f\n";
}

std::string wait_for_record(const fs::path& record) {
  std::string handed;
  for (int i = 0; i < 200 && handed.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream in(record);
    std::getline(in, handed);
  }
  return handed;
}

// Only a program that installs packages gets the update: the type's explicit default, or a known
// installer among those that list the type. An archive viewer that lists the type as well would
// only show the package, and the update would "succeed" without installing anything.
TEST_F(PackageHandler, OnlyAnInstallerGetsThePackage) {
  struct Case {
    const char* name;
    std::vector<std::string> programs;  // desktop ids that list the type
    std::string default_program;        // set in mimeapps.list when not empty
    std::string expected;               // the program handed the package; "" for none
  };
  const std::vector<Case> cases = {
      {"nothing set up", {}, "", ""},
      {"only an archive viewer lists the type", {"archive-viewer.desktop"}, "", ""},
      {"a known installer beside the viewer", {"archive-viewer.desktop", "gdebi.desktop"}, "", "gdebi.desktop"},
      {"an explicit default of any name", {"archive-viewer.desktop", "stand-in-installer.desktop"},
       "stand-in-installer.desktop", "stand-in-installer.desktop"},
      {"an explicit default that is not installed", {"archive-viewer.desktop"}, "gone.desktop", ""},
  };
  for (const auto& c : cases) {
    SetUp();
    const auto package = root / "Velloran-update.deb";
    std::ofstream(package) << "package";
    // The index of types to programs that the desktop keeps beside its desktop files, which GIO
    // reads; the viewer first, as it would be the type's default when none is chosen.
    std::ofstream cache(root / "data/applications/mimeinfo.cache");
    cache << "[MIME Cache]\n" << kType << "=";
    for (const auto& id : c.programs) {
      declare_program(root, id, root / (id + ".handed"));
      cache << id << ";";
    }
    cache << "\n";
    cache.close();
    if (!c.default_program.empty())
      std::ofstream(root / "config/mimeapps.list") << "[Default Applications]\n" << kType << "=" << c.default_program << "\n";
    const bool expect_one = !c.expected.empty();
    EXPECT_EQ(in_child(root, [&] {
                if (framework::has_package_installer(kType) != expect_one) return 1;
                const auto error = framework::open_with_package_installer(kType, package.string());
                if (expect_one) return error ? 2 : 0;
                return error == std::optional<std::string>("No program to install the update is set up on this desktop") ? 0 : 3;
              }),
              0)
        << c.name;
    if (expect_one) {
      EXPECT_EQ(wait_for_record(root / (c.expected + ".handed")), package.string()) << c.name;
    }
    for (const auto& id : c.programs) {
      if (id == c.expected) continue;
      EXPECT_FALSE(fs::exists(root / (id + ".handed"))) << c.name << ": " << id << " was started";
    }
  }
}

}  // namespace
}  // namespace velloran
