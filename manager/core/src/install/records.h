// The shared install records (model/records.h) under the install engine's own names.
#pragma once

#include "model/records.h"

namespace zyv::install {

using model::dep_unit;
using model::DownloadFileProgress;
using model::entry_version;
using model::InstallOutcome;
using model::InstallProgress;
using model::InstallUnit;
using model::kStageDone;
using model::kStageDownloading;
using model::kStageExtracting;
using model::kStageFailed;
using model::kStageInstalling;
using model::kStageVerifying;
using model::ManualModelInfo;
using model::model_unit;
using model::model_version;

}  // namespace zyv::install
