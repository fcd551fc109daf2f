// The self-check report: the versions of the manager and the service, the device, the layout
// and catalogue versions, the machine facts, the eighteen diagnostic checks with their line,
// the runtime dependencies and the service-sync record, in one JSON object for support.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "catalogue/catalogue.h"
#include "diag/checks.h"
#include "log/event_log.h"
#include "store/store.h"
#include "util/json.h"

namespace zyv::diag {

// The desktop program's record of its service swap; process-wide, behind its own mutex.
// Nothing in the core library changes it.
struct ServiceSyncStatus {
  std::int64_t at = 0;          // Unix seconds
  std::int64_t started_at = 0;  // Unix seconds
  std::string state;
  std::string detail;

  bool operator==(const ServiceSyncStatus&) const = default;
};

ServiceSyncStatus service_sync_status();
void set_service_sync_status(ServiceSyncStatus status);

// "<website trimmed, trailing '/' removed>/manifest.json", or the website itself when it ends
// in ".json".
std::string selfcheck_manifest_url(const store::Store& store);
// "http://<log_endpoint>/zyv/log/upload".
std::string selfcheck_upload_url(const store::Store& store);

// The report for the reason `tag`. Runs tools and network probes: seconds, not milliseconds.
Json selfcheck_snapshot(const store::Store& store,
                        const std::optional<catalogue::Catalogue>& catalogue, std::string_view tag,
                        const CheckOptions& options = {});

// The self-check thread's body: builds the report from its own copies and, with an event log
// (its core's), writes "diag"/"selfcheck" there with "tag", "line" and "report".
void selfcheck_thread(store::Store store, std::string tag,
                      std::optional<catalogue::Catalogue> catalogue, log::EventLogPtr event_log,
                      CheckOptions options = {});

}  // namespace zyv::diag
