// Error values shared by every module: a user-facing message and the chain of causes
// underneath it. Shown as "message: cause: cause".
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace zyv {

struct Error {
  std::string message;
  std::vector<std::string> causes;

  Error() = default;
  explicit Error(std::string msg, std::vector<std::string> cause_list = {})
      : message(std::move(msg)), causes(std::move(cause_list)) {}

  // The message followed by each cause after ": ".
  std::string full() const {
    std::string out = message;
    for (const auto& c : causes) {
      out += ": ";
      out += c;
    }
    return out;
  }

  // This error as the cause of a new one whose message is `outer`.
  Error context(std::string outer) const {
    Error e(std::move(outer));
    e.causes.reserve(causes.size() + 1);
    e.causes.push_back(message);
    e.causes.insert(e.causes.end(), causes.begin(), causes.end());
    return e;
  }

  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function whose result is Result<T>.
inline std::unexpected<Error> fail(std::string message, std::vector<std::string> causes = {}) {
  return std::unexpected<Error>(Error(std::move(message), std::move(causes)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace zyv
