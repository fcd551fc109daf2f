// Child process of the kill-and-resume test: downloads one file with the engine and exits 0
// on success. Arguments: url dest sha256 size state_dir.
#include <cstdio>
#include <string>

#include "download/engine.h"
#include "fake_host.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: zyv_dl_child URL DEST SHA256 SIZE ROOT\n");
    return 2;
  }
  zyv::test::FakeHost host(argv[5]);
  const auto config = zyv::test::fast_config();
  auto r = zyv::download::download_file(host, {.url = argv[1],
                                               .dest = argv[2],
                                               .sha256 = argv[3],
                                               .size = std::stoull(argv[4]),
                                               .label = "child",
                                               .config = &config});
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().full().c_str());
    return 1;
  }
  return 0;
}
