#include "zyv/platform/unique_fd.h"

#include <unistd.h>

namespace zyv::platform {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace zyv::platform
