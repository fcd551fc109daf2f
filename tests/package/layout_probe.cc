// The folder the desktop takes the service files from, for a program folder given as the
// argument: the real lookup, run against an installed tree. Usage: layout_probe BIN_FOLDER.
#include <cstdio>

#include "app/service_files.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: layout_probe BIN_FOLDER\n");
    return 2;
  }
  std::printf("%s\n", zyv::app::service_home_in(argv[1]).string().c_str());
  return 0;
}
