// The settings object as copies of the Store hold it: one parsed value shared by every copy
// that read or wrote the same version of the file, copied only by the copy that changes it.
// A file of 200,000 install records is about 36 MB, and the service copies its Store for
// every pass.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.h"

namespace zyv::store {

class SharedJson {
 public:
  SharedJson() : SharedJson(Json::object()) {}
  // A value of this copy's own; implicit, so that `config = Json{...}` reads as on a Json.
  SharedJson(Json v) : held_(std::make_shared<Held>(std::move(v))) {}  // NOLINT
  const Json& get() const { return held_->value; }
  operator const Json&() const { return held_->value; }  // NOLINT
  const Json* operator->() const { return &held_->value; }

  // The value to change: this copy's own, copied from the shared one on the first change.
  Json& edit() {
    if (held_.use_count() != 1) {
      held_ = std::make_shared<Held>(held_->value);
    } else {
      // The last other holder let go on another thread: what it read came before this write.
      std::atomic_thread_fence(std::memory_order_acquire);
      // Nobody else looks at the lookups: they go with the value they were made from.
      held_->lookups.clear();
    }
    return held_->value;
  }

  // The member `key` of the object at the top-level member `group` (the install records
  // "apps" and "deps": a member each of 100,000 entries, which an object finds one by one);
  // null when either is absent or no object. The first look into a large group makes an
  // index of it that every copy holding this value shares, until the value changes.
  const Json* member_of(std::string_view group, std::string_view key) const {
    const Json* g = find_in(get(), group);
    if (!g || !g->is_object()) return nullptr;
    if (g->size() < kIndexFrom) return find_in(*g, key);
    const Lookup& index = held_->lookup(group, *g);
    auto it = std::lower_bound(index.begin(), index.end(), key,
                               [](const auto& e, std::string_view k) { return e.first < k; });
    return it != index.end() && it->first == key ? it->second : nullptr;
  }

  // Both hold the very same value: a test that costs nothing, not an equality.
  bool same(const SharedJson& other) const { return held_ == other.held_; }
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
  // Below this many members a look goes through the object itself.
  static constexpr std::size_t kIndexFrom = 64;
  // A group's members by key, sorted (an object holds each key once).
  using Lookup = std::vector<std::pair<std::string_view, const Json*>>;

  static const Json* find_in(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
  }

  struct Held {
    explicit Held(Json v) : value(std::move(v)) {}
    Json value;
    // Made on the first look, by whichever copy (on whichever thread) looks first; the value
    // does not change while others hold it, so the keys and addresses stay valid.
    std::mutex mutex;
    std::map<std::string, Lookup, std::less<>> lookups;

    const Lookup& lookup(std::string_view group, const Json& members) {
      std::lock_guard lock(mutex);
      auto it = lookups.find(group);
      if (it != lookups.end()) return it->second;
      Lookup index;
      index.reserve(members.size());
      for (auto m = members.begin(); m != members.end(); ++m)
        index.emplace_back(std::string_view(m.key()), &*m);
      std::sort(index.begin(), index.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      return lookups.emplace(std::string(group), std::move(index)).first->second;
    }
  };
  std::shared_ptr<Held> held_;
};

}  // namespace zyv::store
