// Child process of the catalogue reply-cap test: one catalogue fetch with the real options.
// Prints the error and exits 1 when the fetch fails, exits 0 when it succeeds. Argument: url.
#include <cstdio>

#include "catalogue/fetch.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zyv_fetch_child URL\n");
    return 2;
  }
  auto r = zyv::catalogue::fetch_manifest_from(argv[1]);
  if (!r) {
    std::printf("%s", r.error().full().c_str());
    return 1;
  }
  return 0;
}
