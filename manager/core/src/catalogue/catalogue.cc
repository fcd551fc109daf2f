#include "catalogue/catalogue.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "catalogue/dist.h"
#include "util/json_io.h"

namespace zyv::catalogue {

namespace {

// The object type whose keys come out in ascending order. A catalogue kept in document order
// takes every piece of its sorted_text through it.
using SortedJson = nlohmann::json;

using KeyIndex = std::vector<std::pair<std::string_view, std::size_t>>;

std::optional<std::size_t> first_with(const KeyIndex& index, std::string_view key) {
  auto it = std::lower_bound(index.begin(), index.end(), key,
                             [](const auto& e, std::string_view k) { return e.first < k; });
  if (it == index.end() || it->first != key) return std::nullopt;
  return it->second;  // equal keys sort by position: the first one
}

void sort_index(KeyIndex& index) { std::sort(index.begin(), index.end()); }

std::string dump_key(const std::string& key) {
  return util::dump_compact(Json(key), JsonOrder::document);
}

// The sorted type's compact text.
std::string sorted_dump(const SortedJson& v) {
  return v.dump(-1, ' ', /*ensure_ascii=*/false, SortedJson::error_handler_t::replace);
}

// Writes values as the sorted type writes them compactly (every object's members in ascending
// key order, the same escapes), straight from the document-order type: a catalogue element
// needs no sorted copy, whose every member would be a node of its own.
class SortedWriter {
 public:
  explicit SortedWriter(std::string& out)
      : out_(out),
        dump_(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
              Json::error_handler_t::replace) {}

  void write(const Json& v) {
    if (v.is_object()) {
      // The members of every object being written, each object's sorted in a range of its own.
      const std::size_t from = members_.size();
      for (const auto& m : v.get_ref<const Json::object_t&>()) members_.push_back(&m);
      const std::size_t to = members_.size();
      std::sort(members_.begin() + static_cast<std::ptrdiff_t>(from), members_.end(),
                [](const Member* a, const Member* b) { return a->first < b->first; });
      out_ += '{';
      for (std::size_t i = from; i < to; ++i) {
        if (i != from) out_ += ',';
        key(members_[i]->first);
        out_ += ':';
        write(members_[i]->second);
      }
      out_ += '}';
      members_.resize(from);
    } else if (v.is_array()) {
      out_ += '[';
      bool first = true;
      for (const Json& e : v) {
        if (!first) out_ += ',';
        first = false;
        write(e);
      }
      out_ += ']';
    } else {
      dump_.dump(v, /*pretty_print=*/false, /*ensure_ascii=*/false, 0);
    }
  }

 private:
  using Member = Json::object_t::value_type;

  // A key of printable ASCII without a quote or a backslash is written as it is; any other
  // goes through the library's escaping.
  void key(const std::string& k) {
    const bool plain = std::all_of(k.begin(), k.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u >= 0x20 && u < 0x7f && c != '"' && c != '\\';
    });
    if (!plain) return dump_.dump(Json(k), false, false, 0);
    out_ += '"';
    out_ += k;
    out_ += '"';
  }

  std::string& out_;
  nlohmann::detail::serializer<Json> dump_;
  std::vector<const Member*> members_;
};

}  // namespace

EntrySummary summarize_entry(const Json& e) {
  EntrySummary s;
  if (!e.is_object()) return s;
  s.id = util::json_str(e, "id");
  s.name = util::json_str(e, "name");
  s.version = util::json_str(e, "version");
  s.exe = util::json_str(e, "exe");
  s.install_dir = util::json_str(e, "install_dir");
  const Json* revoked = util::json_member(e, "revoked");
  s.revoked = revoked && revoked->is_boolean() && revoked->get<bool>();
  // entry_has_payload and entry_sha256, the files' digests gathered once and only when the
  // entry's own texts do not decide both.
  const Json* url = util::json_member(e, "url");
  const bool has_url = url && url->is_string() && !url->get_ref<const std::string&>().empty();
  s.sha256 = util::json_str(e, "sha256");
  if (has_url && !s.sha256.empty()) {
    s.has_payload = true;
  } else {
    const DigestPairs files = entry_file_digests(e);
    s.has_payload = has_url || !files.empty();
    if (s.sha256.empty()) s.sha256 = file_digests_sha256(files);
  }
  s.total_size = entry_total_size(e);
  return s;
}

struct Catalogue::Data {
  enum class Root { object, array, other };
  struct Span {
    std::size_t offset = 0;
    std::size_t size = 0;
  };
  struct SectionData {
    Span whole;  // "[...]" in text
    std::vector<Span> elements;
    std::vector<EntrySummary> summaries;
    KeyIndex by_id, by_name;  // every element's "id" and "name" with its position, sorted
  };
  struct Member {
    std::string key;
    std::optional<std::size_t> section;  // else the value is in `values`
  };

  Root root = Root::object;
  JsonOrder order = JsonOrder::sorted;
  // The compact text of every array read at the top level, one after the other.
  std::string text;
  std::vector<SectionData> sections;
  // The root's members in the catalogue's order.
  std::vector<Member> members;
  // The members that are no array; for a root that is neither object nor array, the root.
  Json values = Json::object();

  std::string_view span(Span s) const { return std::string_view(text).substr(s.offset, s.size); }

  // Every member's key with its position in `members`, sorted.
  KeyIndex member_index;

  const Member* find_member(std::string_view key) const {
    if (root != Root::object) return nullptr;
    auto at = first_with(member_index, key);
    return at ? &members[*at] : nullptr;
  }

  template <class J>
  J section_value(const SectionData& s) const {
    J out = J::array();
    for (const Span& e : s.elements) out.push_back(J::parse(span(e)));
    return out;
  }
};

namespace {

// Builds a catalogue's data from the parser's events (or from a value): each element of a
// top-level array is built as a value of its own, written out as compact text and summed up,
// and then dropped; every other member is kept as a value.
class Builder final : public util::StrictSax {
 public:
  using Data = Catalogue::Data;

  Builder(Data& data, const Catalogue::ElementHook& hook)
      : d_(data), hook_(hook), sorted_(data.text) {}

  // --- the parser's events --------------------------------------------------------------
  bool null() override { return value(Json(nullptr)); }
  bool boolean(bool v) override { return value(Json(v)); }
  bool number_integer(number_integer_t v) override { return value(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return value(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return value(Json(v)); }
  bool string(string_t& v) override { return value(Json(std::move(v))); }

  bool start_object(std::size_t) override {
    if (stack_.empty() && state_ == State::start) {
      d_.root = Data::Root::object;
      state_ = State::members;
      return true;
    }
    stack_.emplace_back(place(Json(Json::value_t::object)));
    return true;
  }
  bool key(string_t& k) override {
    if (stack_.empty()) {
      key_ = std::move(k);
    } else {
      object_element_ = &stack_.back().member(std::move(k));
    }
    return true;
  }
  bool end_object() override {
    if (stack_.empty()) {
      state_ = State::done;
      return true;
    }
    return close();
  }
  bool start_array(std::size_t) override {
    if (stack_.empty() && (state_ == State::start || state_ == State::members)) {
      if (state_ == State::start) d_.root = Data::Root::array;
      open_section();
      state_ = State::section;
      return true;
    }
    stack_.emplace_back(place(Json(Json::value_t::array)));
    return true;
  }
  bool end_array() override {
    if (stack_.empty()) {
      close_section();
      state_ = d_.root == Data::Root::array ? State::done : State::members;
      return true;
    }
    return close();
  }

  // --- a value instead of a text --------------------------------------------------------
  void take(const Json& v) {
    if (v.is_object()) {
      d_.root = Data::Root::object;
      state_ = State::members;
      for (auto it = v.begin(); it != v.end(); ++it) {
        key_ = it.key();
        if (it->is_array()) {
          add_array(*it);
        } else {
          set_member(Json(*it));
        }
      }
    } else if (v.is_array()) {
      d_.root = Data::Root::array;
      add_array(v);
    } else {
      d_.root = Data::Root::other;
      d_.values = v;
    }
    state_ = State::done;
  }

  void finish() {
    if (d_.order == JsonOrder::sorted) {
      std::sort(d_.members.begin(), d_.members.end(),
                [](const Data::Member& a, const Data::Member& b) { return a.key < b.key; });
      d_.values = util::sorted_members(d_.values);
    }
    d_.member_index.reserve(d_.members.size());
    for (std::size_t i = 0; i < d_.members.size(); ++i)
      d_.member_index.emplace_back(d_.members[i].key, i);
    sort_index(d_.member_index);
    // A replaced array's text stays behind; what is left over is given back when it is much.
    if (d_.text.capacity() - d_.text.size() > d_.text.size() / 8) d_.text.shrink_to_fit();
  }

 private:
  enum class State { start, members, section, done };

  bool value(Json&& v) {
    if (!stack_.empty()) {
      place(std::move(v));
    } else {
      complete(std::move(v));
    }
    return true;
  }

  // Puts a value where the tree being built expects the next one; its address.
  Json* place(Json&& v) {
    if (stack_.empty()) {
      tree_ = std::move(v);
      return &tree_;
    }
    Json& top = stack_.back().value();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    *object_element_ = std::move(v);
    return object_element_;
  }

  bool close() {
    stack_.pop_back();
    if (stack_.empty()) complete(std::move(tree_));
    return true;
  }

  // A value complete at the top: the root, a member's value or an array's element.
  void complete(Json&& v) {
    switch (state_) {
      case State::start:
        d_.root = Data::Root::other;
        d_.values = std::move(v);
        state_ = State::done;
        break;
      case State::members:
        set_member(std::move(v));
        break;
      case State::section:
        add_element(v);
        break;
      case State::done:
        break;
    }
    tree_ = Json();
  }

  // The member `key_`, new or again: a key given twice keeps its first place and its last
  // value, as the value reader does.
  Data::Member& member_slot() {
    auto [it, added] = slots_.try_emplace(key_, d_.members.size());
    if (added) {
      d_.members.push_back(Data::Member{key_, std::nullopt});
    } else if (auto& old = d_.members[it->second].section) {
      d_.sections[*old] = Data::SectionData{};
    }
    return d_.members[it->second];
  }

  void set_member(Json&& v) {
    Data::Member& m = member_slot();
    m.section.reset();
    d_.values[key_] = std::move(v);
  }

  void open_section() {
    d_.sections.emplace_back();
    d_.sections.back().whole.offset = d_.text.size();
    d_.text += '[';
  }

  void add_element(const Json& read) {
    Data::SectionData& s = d_.sections.back();
    if (!s.elements.empty()) d_.text += ',';
    const std::size_t offset = d_.text.size();
    if (d_.order == JsonOrder::sorted && !hook_) {
      // Written out through the sorted type, without a sorted value of the element: its summary
      // takes members by name, and only a "files" object is walked in its members' order.
      sorted_.write(read);
      s.elements.push_back({offset, d_.text.size() - offset});
      const Json* files = util::json_member(read, "files");
      s.summaries.push_back(
          summarize_entry(files && files->is_object() ? util::sorted_members(read) : read));
      return;
    }
    const Json sorted = d_.order == JsonOrder::sorted ? util::sorted_members(read) : Json();
    const Json& e = d_.order == JsonOrder::sorted ? sorted : read;
    util::append_compact(d_.text, e, JsonOrder::document);
    s.elements.push_back({offset, d_.text.size() - offset});
    s.summaries.push_back(summarize_entry(e));
    if (hook_)
      hook_(d_.root == Data::Root::array ? std::string_view() : key_, s.elements.size() - 1, e);
  }

  void close_section() {
    const std::size_t index = d_.sections.size() - 1;
    Data::SectionData& s = d_.sections[index];
    d_.text += ']';
    s.whole.size = d_.text.size() - s.whole.offset;
    s.by_id.reserve(s.summaries.size());
    s.by_name.reserve(s.summaries.size());
    for (std::size_t i = 0; i < s.summaries.size(); ++i) {
      s.by_id.emplace_back(s.summaries[i].id, i);
      s.by_name.emplace_back(s.summaries[i].name, i);
    }
    sort_index(s.by_id);
    sort_index(s.by_name);
    if (d_.root != Data::Root::object) return;
    // The member's earlier value, if any, goes; the array takes its place.
    Data::Member& m = member_slot();
    d_.values.erase(key_);
    m.section = index;
  }

  void add_array(const Json& array) {
    open_section();
    for (const Json& e : array) add_element(e);
    close_section();
  }

  Data& d_;
  Catalogue::ElementHook hook_;
  State state_ = State::start;
  std::string key_;
  std::map<std::string, std::size_t, std::less<>> slots_;
  std::vector<util::OpenJson> stack_;
  Json* object_element_ = nullptr;
  Json tree_;
  SortedWriter sorted_;
};

}  // namespace

// --- Section -------------------------------------------------------------------------------

Catalogue::Section::Section(std::shared_ptr<const Data> data, std::size_t section)
    : data_(std::move(data)), section_(section) {}

std::size_t Catalogue::Section::size() const {
  return data_ ? data_->sections[section_].elements.size() : 0;
}

const EntrySummary& Catalogue::Section::summary(std::size_t index) const {
  return data_->sections[section_].summaries.at(index);
}

std::string_view Catalogue::Section::entry_text(std::size_t index) const {
  return data_->span(data_->sections[section_].elements.at(index));
}

Json Catalogue::Section::entry(std::size_t index) const { return Json::parse(entry_text(index)); }

std::optional<std::size_t> Catalogue::Section::find(std::string_view key) const {
  if (!data_) return std::nullopt;
  const Data::SectionData& s = data_->sections[section_];
  auto by_id = first_with(s.by_id, key);
  auto by_name = first_with(s.by_name, key);
  if (by_id && by_name) return std::min(*by_id, *by_name);
  return by_id ? by_id : by_name;
}

// --- Catalogue -----------------------------------------------------------------------------

Catalogue::Catalogue() : data_(std::make_shared<Data>()) {}

Catalogue::Catalogue(std::shared_ptr<const Data> data) : data_(std::move(data)) {}

Catalogue::Catalogue(const Json& value, JsonOrder order) {
  auto data = std::make_shared<Data>();
  data->order = order;
  Builder b(*data, {});
  b.take(value);
  b.finish();
  data_ = std::move(data);
}

Result<Catalogue> Catalogue::parse(std::string_view text, const ElementHook& on_element,
                                   JsonOrder order) {
  auto data = std::make_shared<Data>();
  data->order = order;
  // A compact text becomes about as long as it is; a longer one is given back at the end.
  data->text.reserve(text.size());
  Builder b(*data, on_element);
  if (auto ok = util::sax_parse_strict(text, b); !ok) return fail(ok.error());
  b.finish();
  return Catalogue(std::shared_ptr<const Data>(std::move(data)));
}

bool Catalogue::is_object() const { return data_->root == Data::Root::object; }

JsonOrder Catalogue::order() const { return data_->order; }

const Json* Catalogue::member(std::string_view key) const {
  if (!is_object()) return nullptr;
  return util::json_member(data_->values, key);
}

std::optional<Json> Catalogue::value(std::string_view key) const {
  const Data::Member* m = data_->find_member(key);
  if (!m) return std::nullopt;
  if (m->section) return data_->section_value<Json>(data_->sections[*m->section]);
  return *util::json_member(data_->values, key);
}

std::string Catalogue::str(std::string_view key) const {
  if (!is_object()) return {};
  return util::json_str(data_->values, key);
}

Catalogue::Section Catalogue::section(std::string_view key) const {
  if (data_->root == Data::Root::array && key.empty()) return Section(data_, 0);
  const Data::Member* m = data_->find_member(key);
  if (!m || !m->section) return Section(nullptr, 0);
  return Section(data_, *m->section);
}

std::optional<Json> Catalogue::find_entry(std::string_view section_key,
                                          std::string_view key) const {
  Section s = section(section_key);
  auto index = s.find(key);
  if (!index) return std::nullopt;
  return s.entry(*index);
}

std::string Catalogue::compact_text() const {
  const Data& d = *data_;
  switch (d.root) {
    case Data::Root::other:
      return util::dump_compact(d.values, JsonOrder::document);
    case Data::Root::array:
      return std::string(d.span(d.sections[0].whole));
    case Data::Root::object:
      break;
  }
  std::string out;
  out.reserve(d.text.size() + 64);
  out += '{';
  for (std::size_t i = 0; i < d.members.size(); ++i) {
    const Data::Member& m = d.members[i];
    if (i) out += ',';
    out += dump_key(m.key);
    out += ':';
    if (m.section) {
      out += d.span(d.sections[*m.section].whole);
    } else {
      util::append_compact(out, *util::json_member(d.values, m.key), JsonOrder::document);
    }
  }
  out += '}';
  return out;
}

std::string Catalogue::sorted_text() const {
  if (data_->order == JsonOrder::sorted) {
    return compact_text();
  } else {
    const Data& d = *data_;
    auto sorted_array = [&](const Data::SectionData& s, std::string& out) {
      out += '[';
      for (std::size_t i = 0; i < s.elements.size(); ++i) {
        if (i) out += ',';
        out += sorted_dump(SortedJson::parse(d.span(s.elements[i])));
      }
      out += ']';
    };
    std::string out;
    switch (d.root) {
      case Data::Root::other:
        return sorted_dump(SortedJson(d.values));
      case Data::Root::array:
        sorted_array(d.sections[0], out);
        return out;
      case Data::Root::object:
        break;
    }
    std::vector<const Data::Member*> members;
    for (const auto& m : d.members) members.push_back(&m);
    std::sort(members.begin(), members.end(),
              [](const Data::Member* a, const Data::Member* b) { return a->key < b->key; });
    out.reserve(d.text.size() + 64);
    out += '{';
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i) out += ',';
      out += dump_key(members[i]->key);
      out += ':';
      if (members[i]->section) {
        sorted_array(d.sections[*members[i]->section], out);
      } else {
        out += sorted_dump(SortedJson(*util::json_member(d.values, members[i]->key)));
      }
    }
    out += '}';
    return out;
  }
}

Json Catalogue::to_json() const {
  const Data& d = *data_;
  switch (d.root) {
    case Data::Root::other:
      return d.values;
    case Data::Root::array:
      return d.section_value<Json>(d.sections[0]);
    case Data::Root::object:
      break;
  }
  Json out = Json::object();
  for (const auto& m : d.members) {
    out[m.key] = m.section ? d.section_value<Json>(d.sections[*m.section])
                           : *util::json_member(d.values, m.key);
  }
  return out;
}

}  // namespace zyv::catalogue
