/*
 * Closes the owned descriptor on destruction or before taking over another; negative means nothing
 * to close.
 */
#include "zyv/platform/unique_fd.h"

#include <unistd.h>

namespace zyv::platform {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

}  // namespace zyv::platform
