// Writes the browsers' host manifests that the package installs for every account, naming the
// installed program: the same manifests the program registers per user at each start.
//
//   velloran-host-manifests <installed program> <chromium manifest out> <firefox manifest out>
#include <fstream>
#include <iostream>

#include "nm_register/nm_register.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: velloran-host-manifests PROGRAM CHROMIUM_OUT FIREFOX_OUT\n";
    return 2;
  }
  const std::filesystem::path program = argv[1];
  for (const auto& [out, text] : {std::pair{argv[2], velloran::chromium_manifest(program)},
                                  std::pair{argv[3], velloran::firefox_manifest(program)}}) {
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    file << text << '\n';
    if (!file.flush()) {
      std::cerr << "cannot write " << out << "\n";
      return 1;
    }
  }
  return 0;
}
