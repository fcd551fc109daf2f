// Verbs whose transfer side is not part of this build yet. Each one moves to its own
// verb_<name>.cc when its implementation lands (the file then loses that function).
#include "main/verbs.h"

namespace zyv::varo {}  // namespace zyv::varo
