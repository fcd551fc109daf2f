// The settings object as copies of the Store hold it: one parsed value shared by every copy
// that read or wrote the same version of the file, copied only by the copy that changes it.
// A file of 200,000 install records is about 36 MB, and the service copies its Store for
// every pass.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <ostream>
#include <utility>

#include "util/json.h"

namespace zyv::store {

class SharedJson {
 public:
  SharedJson() : SharedJson(Json::object()) {}
  // A value of this copy's own; implicit, so that `config = Json{...}` reads as on a Json.
  SharedJson(Json v) : value_(std::make_shared<Json>(std::move(v))) {}  // NOLINT
  const Json& get() const { return *value_; }
  operator const Json&() const { return *value_; }  // NOLINT
  const Json* operator->() const { return value_.get(); }

  // The value to change: this copy's own, copied from the shared one on the first change.
  Json& edit() {
    if (value_.use_count() != 1) {
      value_ = std::make_shared<Json>(*value_);
    } else {
      // The last other holder let go on another thread: what it read came before this write.
      std::atomic_thread_fence(std::memory_order_acquire);
    }
    // Every value is made as a non-const Json, and nobody else holds this one.
    return const_cast<Json&>(*value_);
  }

  // Both hold the very same value: a test that costs nothing, not an equality.
  bool same(const SharedJson& other) const { return value_ == other.value_; }
  // The Json members the settings code and its callers use; those that change go to edit().
  template <class K>
  Json& operator[](K&& key) {
    return edit()[std::forward<K>(key)];
  }
  template <class K>
  std::size_t erase(K&& key) {
    if (!get().is_object() || !get().contains(key)) return 0;
    return edit().erase(std::forward<K>(key));
  }
  template <class K>
  bool contains(K&& key) const {
    return get().contains(std::forward<K>(key));
  }
  template <class K>
  Json::const_iterator find(K&& key) const {
    return get().find(std::forward<K>(key));
  }
  Json::const_iterator begin() const { return get().begin(); }
  Json::const_iterator end() const { return get().end(); }
  bool is_object() const { return get().is_object(); }

  friend bool operator==(const SharedJson& a, const SharedJson& b) {
    return a.same(b) || a.get() == b.get();
  }
  friend bool operator==(const SharedJson& a, const Json& b) { return a.get() == b; }
  friend std::ostream& operator<<(std::ostream& out, const SharedJson& v) { return out << v.get(); }

 private:
  std::shared_ptr<const Json> value_;
};

}  // namespace zyv::store
