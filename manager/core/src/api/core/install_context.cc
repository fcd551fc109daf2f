#include "api/core/install_context.h"

#include <memory>

namespace zyv::api {

install::InstallContext core_install_context(const state::CoreHandlePtr& core,
                                             install::InstallConfig config) {
  auto events = core->with([](state::CoreState& s) { return s.event_log; });
  return install::InstallContext(
      [core](const std::function<void(install::JobRecord&)>& f) {
        core->with([&](state::CoreState& s) {
          install::JobRecord r{s.store,   s.catalogue,     s.installing,        s.progress,
                               s.outcome, s.manual_models, s.manual_model_infos};
          f(r);
        });
      },
      std::shared_ptr<download::DownloadContext>(core, &core->downloads()), std::move(events),
      std::move(config));
}

}  // namespace zyv::api
