// The JSON records of the peer transfer: between a node and the tracker, between two peers on
// a QUIC stream, and the wanted manifest (.want.json) that the core writes.
//
// Reading is strict and the same for every record: one JSON value with only JSON white space
// around it (no byte-order mark); a record is an object (keys in any order, each declared key
// at most once, undeclared keys skipped with any well-formed value) or an array of its values
// in declared order (the positional form). Integers take only plain decimal digits that fit;
// null is refused except for ManifestResp::manifest. Keys and declared text values must be
// valid UTF-8. Arrays and objects nest at most 64 levels, the record's own and skipped values
// counted together ("嵌套超过 64 层" at the bracket of the 65th). A read gives the whole record
// or an error, never part of one.
//
// Writing is compact: every declared key in declared order, no white space, only '"', '\\' and
// U+0000..U+001F escaped; everything else (slash, non-ASCII) is written as its UTF-8 bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zyv/error.h"

namespace zyv::varo {

// One file of a unit; `path` is relative, "/"-separated (resolve it with resolve_unit_path).
struct FileEntry {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;  // 64 lowercase hex characters
  bool operator==(const FileEntry&) const = default;
};

// One unit: a folder of files.
struct Manifest {
  std::string name;
  std::string id;
  std::uint64_t total = 0;
  std::vector<FileEntry> files;
  std::string cert_fp;  // optional: "" when absent
  bool operator==(const Manifest&) const = default;
};

// A peer of a unit as the tracker reports it.
struct Peer {
  std::string addr;
  std::vector<std::string> priv_ip;
  std::string cert_fp;
  std::string seen;
  std::string dev;
  bool operator==(const Peer&) const = default;
};

// Body of POST /announce (only written).
struct AnnounceReq {
  std::string id;
  std::string name;
  std::uint64_t total = 0;
  std::uint16_t port = 0;
  std::string cert_fp;
  std::vector<FileEntry> files;
  std::vector<std::string> priv_ip;
  std::string pub_addr;
  std::string dev;
  bool complete = false;
  std::string nat;
};

struct AnnounceResp {
  bool ok = false;
  std::string you;
  std::vector<Peer> peers;
  std::string error;
  bool operator==(const AnnounceResp&) const = default;
};

struct ManifestResp {
  bool ok = false;
  std::optional<Manifest> manifest;  // null and absence both mean none
  std::vector<Peer> peers;
  std::string error;
  bool operator==(const ManifestResp&) const = default;
};

// One request on a peer stream: "manifest", or "file" with the byte range [from, to) of file i.
struct Frame {
  std::string t;
  std::uint64_t i = 0;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  bool operator==(const Frame&) const = default;
};

// Readers. The input may be any bytes; the error is the reader's own text (what was expected
// where, with line and column).
Result<Manifest> parse_manifest(std::string_view json);
Result<FileEntry> parse_file_entry(std::string_view json);
Result<Peer> parse_peer(std::string_view json);
Result<AnnounceResp> parse_announce_resp(std::string_view json);
Result<ManifestResp> parse_manifest_resp(std::string_view json);
Result<Frame> parse_frame(std::string_view json);

// Writers.
std::string write_manifest_json(const Manifest& m);
std::string write_announce_req_json(const AnnounceReq& r);
// Appends one FileEntry as an element of a "files" list: a comma first unless `first`.
void write_file_entry_json(std::string& out, const FileEntry& e, bool first);

// Appends `s` as a JSON string (quotes included) by the writer's escaping rules.
void append_json_string(std::string& out, std::string_view s);

// The manifest that only names a unit: empty name, that id, no files, total 0, no cert_fp.
Manifest manifest_for_id(std::string id);

}  // namespace zyv::varo
