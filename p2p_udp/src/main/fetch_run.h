// The fetch orchestration: one UDP socket for STUN, punching and QUIC; announce as a
// downloader; punch, then keep punching in the background; connect to up to four sources one
// after the other; take each one's manifest; give every wanted file to one holder (largest
// files first, to the least-loaded holder); one source worker per source; progress every 2 s;
// reports to the tracker at the end. Files that arrived stay whatever the result.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "tracker/tracker.h"
#include "transport/addr.h"
#include "transport/quic_endpoint.h"
#include "transport/range_stream.h"
#include "transport/range_timeouts.h"
#include "transport/records.h"
#include "zyv/error.h"

namespace zyv::varo {

struct FetchInputs {
  std::vector<Endpoint> sources;  // tried in this order; also punch targets
  Manifest wanted;                // may hold no files: then a source's file list is adopted
  std::filesystem::path folder;
  std::vector<Endpoint> punch_targets;  // punched before the sources
  std::optional<std::string> tracker;
  std::string default_fp;  // for a source without a fingerprint of its own
  std::string me;          // own device id (may be empty)
  std::map<Endpoint, std::string> device_by_addr;
  std::map<Endpoint, std::string> fp_by_addr;
  std::uint16_t local_port = 0;
  std::optional<asio::ip::address> bind;
};

// Lanes 0: the fetch's own choice, one per source up to four (fewer on a smaller machine):
// the decryption of the sources' data then runs on as many threads.
inline quic::EndpointOptions fetch_endpoint_defaults() {
  quic::EndpointOptions o;
  o.lanes = 0;
  return o;
}

struct FetchOptions {
  FetchTimeouts timeouts;
  quic::EndpointOptions endpoint = fetch_endpoint_defaults();
  TrackerTimeouts tracker;
};

// The PunchStats when every wanted file arrived, else an error: "还有 {} 个文件没从在线用户拿到
// ..." after the transfer, or an earlier one ("没有可用地址", "全部地址都连不上", "没有在线用户持有
// 该单元的任何文件").
asio::awaitable<Result<PunchStats>> run_fetch(FetchInputs in, FetchOptions opts = {});

// ---- pieces, exposed for tests ----

// The manifest exchange with one source: one stream, the 17-byte request, one line back (read
// through an 8 KiB buffer, trimmed, parsed). The whole exchange is bounded by
// t.manifest_exchange and the line by t.manifest_cap.
asio::awaitable<Result<Manifest>> fetch_source_manifest(std::shared_ptr<PeerConn> conn,
                                                        FetchTimeouts t);

// The punch targets in their order (duplicates kept), then every source not yet listed.
std::vector<Endpoint> punch_target_list(const std::vector<Endpoint>& punch_targets,
                                        const std::vector<Endpoint>& sources);

// A source's files: (path, sha256) -> position in its manifest (the later one wins).
using FileIndex = std::map<std::pair<std::string, std::string>, std::uint64_t>;
FileIndex file_index_of(const Manifest& m);

struct Assignment {
  // Per usable source, in source order: (want index, peer index), largest file first.
  std::vector<std::vector<std::pair<std::size_t, std::uint64_t>>> lists;
  std::vector<std::uint64_t> loads;
  std::vector<std::size_t> no_source;   // in size order
  std::vector<std::size_t> duplicates;  // entries whose path an earlier entry already has
};

// Greedy balance of bytes: files ordered by size (stable, largest first), each to the holder
// with the smallest load (the earliest among equals). An entry whose path (as a place in the
// folder) repeats an earlier entry's is never assigned: two workers must not share a part file.
// Entries marked in `skip` are never assigned and listed nowhere.
Assignment assign_files(const std::vector<FileEntry>& wanted, const std::vector<FileIndex>& holders,
                        const std::vector<bool>& skip = {});

__extension__ using U128 = unsigned __int128;

// The declared sizes of a wanted file list: their exact sum (which may pass 2^64), and the
// entries whose size cannot be stored: above 2^63 - 1, or passing it together with the
// entries kept before them in manifest order. Those are counted missing without any request.
struct SizePlan {
  U128 total = 0;
  std::vector<bool> unstorable;
};
SizePlan plan_sizes(const std::vector<FileEntry>& files);
std::string u128_text(U128 v);

// How many missing files the end of a failed fetch names, one line each.
inline constexpr std::size_t kMissListed = 10;

// "PROGRESS t/total p% r MiB/s"
std::string progress_line(std::uint64_t t, std::uint64_t total, double rate_mib_s);

// Reads "PROGRESS ..." every `every` from `bytes` until stopped; stop() waits for the thread,
// so nothing is printed after it returns.
class ProgressReporter {
 public:
  ProgressReporter(std::shared_ptr<std::atomic<std::uint64_t>> bytes, std::uint64_t total,
                   std::chrono::nanoseconds every);
  ~ProgressReporter();
  void stop();

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace zyv::varo
