// `hash <folder>`: prints the folder's manifest for people.
#include <fmt/format.h>

#include "base/output.h"
#include "base/runtime.h"
#include "main/verbs.h"
#include "transport/manifest.h"
#include "zyv/platform/text.h"

namespace zyv::varo {

std::string folder_display_name(const std::string& folder) {
  std::filesystem::path p(folder);
  // "a/b/" names b, like "a/b"; "/", "." and ".." name nothing.
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  const std::string last = p.filename().string();
  if (last.empty() || last == "." || last == "..") return std::string();
  return utf8_lossy(last);
}

asio::awaitable<Result<void>> verb_hash(std::string folder) {
  std::string name = folder_display_name(folder);
  // The awaitable is made before the co_await: g++ 12 destroys temporaries of a co_await
  // full-expression twice.
  auto job =
      spawn_blocking([folder, name]() -> Result<Manifest> { return build_manifest(folder, name); });
  auto m = co_await std::move(job);
  if (!m) co_return fail(std::move(m.error()));
  log_line(fmt::format("id={}", m->id));
  log_line(fmt::format("files={} total={}", m->files.size(), m->total));
  for (const auto& f : m->files) {
    // Escaped before padding, so that the column stays aligned on what is shown.
    log_line(fmt::format("  {} {:>12} {}", pad_right(platform::escape_controls(f.path), 60), f.size,
                         f.sha256.substr(0, 16)));
  }
  co_return Result<void>{};
}

}  // namespace zyv::varo
