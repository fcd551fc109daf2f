// The shared install records (model/records.h) under the install engine's own names.
#pragma once

#include "records/records.h"

namespace zyv::install {

using records::dep_unit;
using records::DownloadFileProgress;
using records::entry_version;
using records::InstallOutcome;
using records::InstallProgress;
using records::InstallUnit;
using records::kStageDone;
using records::kStageDownloading;
using records::kStageExtracting;
using records::kStageFailed;
using records::kStageInstalling;
using records::kStageVerifying;
using records::ManualModelInfo;
using records::model_unit;
using records::model_version;

}  // namespace zyv::install
