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

TEST_F(PackageHandler, NoneSetUp) {
  EXPECT_EQ(in_child(root, [] {
              if (framework::has_default_handler(kType)) return 1;
              return framework::open_with_default_handler(kType, "/nonexistent.deb") ? 0 : 2;
            }),
            0);
}

TEST_F(PackageHandler, StandInInstallerGetsTheFile) {
  const auto record = root / "handed.txt";
  std::ofstream(root / "data/applications/stand-in-installer.desktop")
      << "[Desktop Entry]\nType=Application\nName=Stand-in installer\nMimeType=" << kType
      << ";\nExec=/bin/sh -c 'printf %s \"$1\" > " << record.string() << "' sh %f\n";
  std::ofstream(root / "config/mimeapps.list") << "[Default Applications]\n" << kType << "=stand-in-installer.desktop\n";
  const auto package = root / "Velloran-update.deb";
  std::ofstream(package) << "package";
  EXPECT_EQ(in_child(root, [&] {
              if (!framework::has_default_handler(kType)) return 1;
              return framework::open_with_default_handler(kType, package.string()) ? 2 : 0;
            }),
            0);
  std::string handed;
  for (int i = 0; i < 200 && handed.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream in(record);
    std::getline(in, handed);
  }
  EXPECT_EQ(handed, package.string());
}

}  // namespace
}  // namespace velloran
