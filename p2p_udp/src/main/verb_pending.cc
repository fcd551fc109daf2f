// Verbs whose transfer side is not part of this build yet. Each one moves to its own
// verb_<name>.cc when its implementation lands (the file then loses that function).
#include "main/verbs.h"

namespace zyv::varo {

asio::awaitable<Result<void>> verb_seed(std::string) { co_return fail("seed 还没有实现"); }

asio::awaitable<Result<void>> verb_selftest() { co_return fail("selftest 还没有实现"); }

}  // namespace zyv::varo
