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
// `record`; `categories` goes into its Categories key when not empty.
void declare_program(const fs::path& root, const std::string& id, const std::string& categories,
                     const fs::path& record) {
  std::ofstream entry(root / "data/applications" / id);
  entry << "[Desktop Entry]\nType=Application\nName=" << id << "\nMimeType=" << kType << ";\n";
  if (!categories.empty()) entry << "Categories=" << categories << "\n";
  entry << "Exec=/bin/sh -c 'printf %s \"$1\" > " << record.string() << "' sh %f\n";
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

// Only a program that installs packages gets the update: one whose desktop entry names the
// PackageManager category, or a known installer; the type's explicit default first, then those
// that list the type. An archive viewer would only show the package, and the update would
// "succeed" without installing anything, even when the user chose it for such files.
TEST_F(PackageHandler, OnlyAnInstallerGetsThePackage) {
  struct Program {
    std::string id;
    std::string categories;
  };
  const Program viewer{"archive-viewer.desktop", "Utility;Archiving;Compression;"};
  const Program stand_in{"stand-in-installer.desktop", "GTK;System;PackageManager;"};
  const Program look_alike{"package-settings.desktop", "System;PackageManagerSettings;Settings;"};
  const Program gdebi{"gdebi.desktop", ""};
  struct Case {
    const char* name;
    std::vector<Program> programs;  // those that list the type, in the desktop's index order
    std::string default_program;    // set in mimeapps.list when not empty
    std::string expected;           // the program handed the package; "" for none
  };
  const std::vector<Case> cases = {
      {"nothing set up", {}, "", ""},
      {"only an archive viewer lists the type", {viewer}, "", ""},
      {"a known installer beside the viewer", {viewer, gdebi}, "", gdebi.id},
      {"a package manager by its categories beside the viewer", {viewer, stand_in}, "", stand_in.id},
      {"categories that only resemble a package manager's", {viewer, look_alike}, "", ""},
      {"an explicit default that installs packages", {viewer, stand_in}, stand_in.id, stand_in.id},
      {"an explicit default that is a known installer", {viewer, gdebi}, gdebi.id, gdebi.id},
      {"an explicit default that only opens the package", {viewer}, viewer.id, ""},
      {"an explicit viewer with an installer beside it", {viewer, gdebi}, viewer.id, gdebi.id},
      {"an explicit default that is not installed", {viewer}, "gone.desktop", ""},
  };
  for (const auto& c : cases) {
    SetUp();
    const auto package = root / "Velloran-update.deb";
    std::ofstream(package) << "package";
    // The index of types to programs that the desktop keeps beside its desktop files, which GIO
    // reads; the viewer first, as it would be the type's default when none is chosen.
    std::ofstream cache(root / "data/applications/mimeinfo.cache");
    cache << "[MIME Cache]\n" << kType << "=";
    for (const auto& p : c.programs) {
      declare_program(root, p.id, p.categories, root / (p.id + ".handed"));
      cache << p.id << ";";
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
    for (const auto& p : c.programs) {
      if (p.id == c.expected) continue;
      EXPECT_FALSE(fs::exists(root / (p.id + ".handed"))) << c.name << ": " << p.id << " was started";
    }
  }
}

}  // namespace
}  // namespace velloran
