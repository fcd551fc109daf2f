// The shared runtime-dependency record (model/dep_entry.h) under the install engine's name.
#pragma once

#include "model/dep_entry.h"

namespace zyv::install {

using model::DepEntry;

}  // namespace zyv::install
