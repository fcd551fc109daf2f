// The desktop's own catalogue calls (the fetch with a download-time estimate, the cached
// catalogue as text, what is still to download) and the folder dialog of the settings page.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "catalogue/fetch.h"
#include "install/install_job.h"
#include "util/json.h"

namespace zyv::api {

using PendingSummary = install::DownloadSummary;

struct SpeedSampleOptions {
  long connect_timeout_ms = 8000;
  long total_timeout_ms = 12000;
  std::chrono::seconds read_for{3};
  std::string ca_file;  // extra CA to trust (tests)
};

struct DesktopCatalogueOptions {
  catalogue::FetchOptions fetch;
  SpeedSampleOptions sample;
};

// Fetches the catalogue into the core (a failed fetch keeps the cached one), sums what is
// still to download and, when something is, estimates the time from a speed sample.
PendingSummary core_fetch_catalogue(const DesktopCatalogueOptions& options = {});

// Bytes per second of the first 8 MiB of the first dependency file, read for at most about
// 3 s; 0.0 on any failure.
double probe_download_speed(const catalogue::Catalogue& catalogue,
                            const SpeedSampleOptions& options = {});

// The cached catalogue as compact JSON; empty without a core or a catalogue.
std::string core_manifest_value();

// What the cached catalogue still has this machine download (speed and time left 0).
PendingSummary core_catalogue();

// A folder dialog (zenity, else kdialog) opened at `start`; the chosen folder or "".
std::string core_pick_folder(std::string_view start);

}  // namespace zyv::api
