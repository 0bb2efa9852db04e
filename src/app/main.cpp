// Program entry. The command line decides first: a browser starting our messaging host gets host
// mode, which needs nothing but this file (a browser starts a host for every one-off message, so
// it must not pay for loading the desktop); anything else loads the desktop application from our
// shared library in ../lib/velloran beside the program's folder and runs it.
#include <dlfcn.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/mode.h"
#include "native_host/host.h"

namespace {

constexpr const char* kDesktopLibrary = "libvelloran-desktop.so";

int run_desktop(int argc, char** argv) {
  // Found through the program's RUNPATH ($ORIGIN/../lib/velloran), in the build tree as installed.
  void* library = ::dlopen(kDesktopLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "Velloran: cannot load the desktop application: %s\n", ::dlerror());
    return 1;
  }
  using Entry = int (*)(int, char**);
  auto entry = reinterpret_cast<Entry>(::dlsym(library, "velloran_desktop_main"));
  if (entry == nullptr) {
    std::fprintf(stderr, "Velloran: %s has no entry point\n", kDesktopLibrary);
    return 1;
  }
  return entry(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const auto mode = velloran::choose_mode(args);
  if (mode.kind == velloran::ProgramMode::Kind::native_host) {
    velloran::native_host::run_native_host(mode.origin);
    return 0;
  }
  return run_desktop(argc, argv);
}
