// The per-source side of a fetch: one worker per connected source downloads the files given
// to it, one after the other. Each file is cut into up to four segments that are fetched two at
// a time into "<target>.zyvpart", verified by SHA-256 and only then renamed into place; a
// failed file gets three attempts (with a reconnect before the second and the third) and is
// then left to the caller's HTTP download.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "transport/addr.h"
#include "transport/range_request.h"
#include "transport/range_stream.h"
#include "transport/range_timeouts.h"
#include "transport/records.h"
#include "zyv/error.h"

namespace zyv::varo {

// State that the workers of one fetch share with the orchestration. Each lock guards one
// object and is held for one change or one snapshot, never together with the other.
struct FetchShared {
  // Bytes written by every range request (failed attempts included) and the sizes of files
  // found already present.
  std::shared_ptr<std::atomic<std::uint64_t>> progress_bytes =
      std::make_shared<std::atomic<std::uint64_t>>(0);

  void add_miss(std::size_t want_index);
  std::vector<std::size_t> miss_snapshot() const;
  void add_uploaded(const Endpoint& source, std::uint64_t bytes);
  std::vector<std::pair<Endpoint, std::uint64_t>> uploaded_snapshot() const;

 private:
  mutable std::mutex miss_mu_;
  std::vector<std::size_t> miss_list_;
  mutable std::mutex up_mu_;
  std::map<Endpoint, std::uint64_t> uploader_bytes_;
};

struct Segment {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  bool operator==(const Segment&) const = default;
};

// n = size / 8 MiB, at least 1 and at most 4; segment k covers [k*size/n, (k+1)*size/n).
// Empty ranges are left out, so an empty file has no segment.
std::vector<Segment> file_segments(std::uint64_t size);

// "<target>.zyvpart", beside the target.
std::filesystem::path part_path_for(const std::filesystem::path& target);

// The part file's SHA-256, on a thread of its own while the segments arrive (fetch_file's for
// files of 1 MiB and more). It follows the written bytes in order (a segment's once the ones
// before it are complete), so that when the last byte arrives only what lies beyond the first
// unfinished segment is left to hash, and the network thread never hashes. The bytes of the
// segment it is at are hashed from the very buffers they were written from, which the writer
// hands over (reading them back from the page cache was about a third of the hashing's cost);
// what it gets no buffer for (a later segment's bytes, or a writer ahead of it by more than it
// holds) a reader thread of its own reads back from the file a little ahead of it, so that the
// hash itself only hashes, whatever order the bytes came in.
class PrefixHasher : public WriteFollower {
 public:
  PrefixHasher(std::filesystem::path part, const std::vector<Segment>& segs);
  ~PrefixHasher() override;
  PrefixHasher(const PrefixHasher&) = delete;
  PrefixHasher& operator=(const PrefixHasher&) = delete;

  void written(std::size_t seg, std::uint64_t pos, std::size_t n, RangeBuffer* buf) override;
  // Waits for the rest (every segment must be complete) and gives the digest.
  Result<std::string> finish();

 private:
  // Buffers held for the segment being hashed: 8 of 512 KiB.
  static constexpr std::size_t kHeld = 8;
  struct Held {
    std::uint64_t pos;
    std::size_t n;
    RangeBuffer buf;
  };
  // Bytes read back ahead of the hash: at most kFetchedMax, in chunks of kHashBlock (the
  // reader reads a chunk in less time than the hash takes for it).
  static constexpr std::size_t kFetchedMax = 4u << 20;
  struct Fetched {
    std::uint64_t pos;
    std::size_t n;
    std::unique_ptr<char[]> buf;
  };
  void run(int fd);
  void read_ahead(int fd);
  // Held and read-back buffers wholly behind the hash (mu_ held).
  void drop_before(std::uint64_t at);
  // The segment that holds `pos`, or segs_.size() (mu_ held).
  std::size_t segment_at(std::uint64_t pos) const;

  std::vector<Segment> segs_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::uint64_t> ready_;                   // per segment, how far it is written; mu_
  std::size_t front_ = 0;                              // the segment being hashed; mu_
  std::uint64_t at_ = 0;                               // how far the hash is; mu_
  std::deque<Held> held_;                              // in order, all of segment front_; mu_
  std::deque<Fetched> fetched_;                        // in file order, from the reader; mu_
  std::size_t fetched_bytes_ = 0;                      // mu_
  std::vector<std::unique_ptr<char[]>> spare_;         // the reader's empty chunks; mu_
  std::uint64_t read_at_ = 0;                          // where the reader goes on; mu_
  bool stop_ = false, done_ = false, hashed_ = false;  // mu_
  std::condition_variable reader_cv_;
  Result<std::string> result_ = fail("未算完");
  std::thread thread_, reader_;
};

// Downloads `entry` (size and digest from the wanted manifest) as file `peer_index` of the
// source into `target`: part file created or emptied and sized, segments two at a time in the
// file's order (the even ones one after the other, beside them the odd ones), digest, rename.
// A bad digest or a failed segment removes the part file. With `second` (another connection to
// the same source) the odd segments go over it: the source then sends, and this side decrypts,
// on two threads.
asio::awaitable<Result<void>> fetch_file(std::shared_ptr<PeerConn> conn, FileEntry entry,
                                         std::filesystem::path target, std::uint64_t peer_index,
                                         std::shared_ptr<std::atomic<std::uint64_t>> progress,
                                         FetchTimeouts t = {},
                                         std::shared_ptr<PeerConn> second = nullptr);

// A new connection to the worker's source (same address and fingerprint); its error texts are
// the reconnect's ("{addr}: 超时", "{addr}: {transport error}", ...).
using Reconnect = std::function<asio::awaitable<Result<std::shared_ptr<PeerConn>>>()>;

struct WorkerInput {
  Endpoint source;
  std::shared_ptr<PeerConn> conn;
  Reconnect reconnect;
  // A second connection to the source, dialled quietly when a file has more than one segment
  // (no line, no statistic: the source stays one source); null: one connection only.
  Reconnect second;
  // (want index, peer index), in the order the files are handled.
  std::vector<std::pair<std::size_t, std::uint64_t>> assigned;
  std::vector<FileEntry> files;  // the wanted manifest's files
  std::filesystem::path folder;
  std::shared_ptr<FetchShared> shared;
  FetchTimeouts timeouts;
};

// Handles every assigned file: SKIP when present and intact, else FETCH with up to three
// attempts, then GOT or MISS. Never fails; everything is reported through its lines and the
// shared objects.
asio::awaitable<void> source_worker(WorkerInput in);

}  // namespace zyv::varo
