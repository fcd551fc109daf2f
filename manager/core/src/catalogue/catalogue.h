// The catalogue as the core keeps it once it has been read: the compact text of every
// top-level array's elements with a light record of each, and the other top-level members as
// values. An element's full value is parsed from its text only when a caller asks for it, so
// the catalogue takes a small multiple of its text instead of a tree of every value, and a copy
// of it is a reference to the same read-only data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"
#include "zyv/error.h"

namespace zyv::catalogue {

// What is kept of one element of a top-level array, taken from its value when it was read:
// the texts at "id", "name", "version", "exe" and "install_dir" ("" when absent or not a
// text), whether "revoked" is true, and the element's entry_has_payload, entry_sha256 and
// entry_total_size.
struct EntrySummary {
  std::string id;
  std::string name;
  std::string version;
  std::string exe;
  std::string install_dir;
  std::string sha256;
  std::uint64_t total_size = 0;
  bool has_payload = false;
  bool revoked = false;

  bool operator==(const EntrySummary&) const = default;
};

EntrySummary summarize_entry(const Json& element);

class Catalogue {
 public:
  // The read-only data that copies share; defined where the catalogue is read.
  struct Data;

  // The elements of one top-level array, in order.
  class Section {
   public:
    std::size_t size() const;
    bool empty() const { return size() == 0; }
    const EntrySummary& summary(std::size_t index) const;
    // The element's value, parsed from its text.
    Json entry(std::size_t index) const;
    // The element's compact text.
    std::string_view entry_text(std::size_t index) const;
    // The index of the first element whose "id", else "name", equals `key` byte for byte:
    // the first element that has either.
    std::optional<std::size_t> find(std::string_view key) const;

   private:
    friend class Catalogue;
    Section(std::shared_ptr<const Data> data, std::size_t section);
    std::shared_ptr<const Data> data_;
    std::size_t section_ = 0;
  };

  // Called for each element of a top-level array as it is read (`key` is the array's member
  // name, "" for an array at the root), with the element's value while it is at hand.
  using ElementHook =
      std::function<void(std::string_view key, std::size_t index, const Json& element)>;

  // An empty object.
  Catalogue();
  // The catalogue of a value, as if its compact text had been read in `order` (tests, and
  // callers that made one as a value). Explicit: it costs a pass over the whole value.
  explicit Catalogue(const Json& value, JsonOrder order = JsonOrder::sorted);

  // Reads a catalogue text with the rules of util::parse_json_strict_reason and its reasons:
  // the same texts are refused with the same words. Every object of it (the elements the hook
  // sees, the entries, the values, the root's members) keeps its members in `order`: the
  // document's, or ascending keys.
  static Result<Catalogue> parse(std::string_view text, const ElementHook& on_element = {},
                                 JsonOrder order = JsonOrder::sorted);

  bool is_object() const;
  // A top-level member that is not an array; null when absent, an array, or no object.
  const Json* member(std::string_view key) const;
  // A top-level member of any kind as a value (an array is made from its elements).
  std::optional<Json> value(std::string_view key) const;
  // The text at a top-level key; "" when absent or not a text.
  std::string str(std::string_view key) const;

  // The top-level array at `key`; empty when there is none.
  Section section(std::string_view key) const;
  // The first element of the array `section` whose "id", else "name", equals `key`.
  std::optional<Json> find_entry(std::string_view section, std::string_view key) const;

  // The whole catalogue as compact JSON with every object's keys in ascending order.
  std::string sorted_text() const;
  // The whole catalogue as compact JSON with objects in the order it was read in.
  std::string compact_text() const;
  // The order its objects keep.
  JsonOrder order() const;
  // The whole catalogue as one value.
  Json to_json() const;
  // Whether both are copies of one read catalogue (they share its data).
  bool shares_data_with(const Catalogue& other) const { return data_ == other.data_; }

 private:
  explicit Catalogue(std::shared_ptr<const Data> data);
  std::shared_ptr<const Data> data_;
};

}  // namespace zyv::catalogue
