// The peer transfer tests' name for the shared temporary folder (tests/support/temp.h).
#pragma once

#include "support/temp.h"

namespace zyv::test {

using TempDir = ::zyv::testing::TempDir;

}  // namespace zyv::test
