// A data folder of the user's own for a settings test: XDG_DATA_HOME and HOME point into a
// scratch folder and no keyring is reachable, so the key file of that folder holds the password
// key.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/scratch_dir.h"

namespace velloran::testing {

class SettingsFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", scratch.path().c_str(), 1);
    ::setenv("HOME", scratch.path().c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", scratch.path().c_str(), 1);
    std::filesystem::create_directories(data);
  }

  ScratchDir scratch;
  std::filesystem::path data = scratch / "Velloran";
};

}  // namespace velloran::testing
