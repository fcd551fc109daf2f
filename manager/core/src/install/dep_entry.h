// The shared runtime-dependency record (model/dep_entry.h) under the install engine's name.
#pragma once

#include "records/dep_entry.h"

namespace zyv::install {

using records::DepEntry;

}  // namespace zyv::install
