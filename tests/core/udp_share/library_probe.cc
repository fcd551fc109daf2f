// The peer module inside a shared library of its own, as libzyv_core.so holds it: where it
// finds the peer transfer program when the running program lives elsewhere.
#include <string>

#include "udp_share/udp_share.h"

extern "C" const char* probe_find_varo() {
  static std::string found;
  auto p = zyv::udp_share::find_varo_exe();
  found = p ? p->string() : "";
  return found.c_str();
}
