// The JSON value type of the core. A value keeps its objects' members in the order in which
// they were read or added; the order in which they are written out, or walked through, is the
// writer's or the reader's (JsonOrder), not the value's type.
#pragma once

#include <nlohmann/json.hpp>

namespace zyv {

using Json = nlohmann::ordered_json;

// How a side of the system orders the members of the objects it writes and of those it reads:
// the service, the front-end bridge and the core library's own files ascending by key (byte
// order), the desktop program in the order the code adds them or the document holds them.
enum class JsonOrder { sorted, document };

}  // namespace zyv
