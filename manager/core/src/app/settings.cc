/*
 * Keeps one process-wide Settings value; a mutex guards it, and readers get their own copy.
 */
#include "app/settings.h"

#include <mutex>

namespace zyv::app {

namespace {
std::mutex g_mu;
Settings g_settings;
}  // namespace

Settings settings() {
  std::lock_guard lock(g_mu);
  return g_settings;
}

void set_settings(Settings s) {
  std::lock_guard lock(g_mu);
  g_settings = std::move(s);
}

}  // namespace zyv::app
