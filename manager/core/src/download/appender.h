// Gathers small body blocks into one buffer so that a work file sees fewer writes (its size:
// EngineConfig::worker_write_buffer). Used by the single stream and by every segment worker.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "zyv/error.h"
#include "zyv/platform/file_io.h"

namespace zyv::download {

// The buffer is page-aligned: the kernel copies out of aligned memory markedly faster.
class BufferedAppender {
 public:
  explicit BufferedAppender(std::size_t capacity)
      : buf_(static_cast<char*>(std::aligned_alloc(4096, (capacity + 4095) / 4096 * 4096))),
        cap_(capacity) {
    if (!buf_) throw std::bad_alloc();
  }
  ~BufferedAppender() { std::free(buf_); }
  BufferedAppender(const BufferedAppender&) = delete;
  BufferedAppender& operator=(const BufferedAppender&) = delete;

  // Starts over on `file` (null: nothing to write to yet); what was gathered is dropped.
  void reset(platform::DataFile* file) {
    file_ = file;
    used_ = 0;
    error_.reset();
  }
  // False once a write failed (error() says why); nothing is written after that.
  bool add(const char* p, std::size_t n) {
    if (error_) return false;
    // Only a block that fills the whole buffer goes straight to the file. libcurl hands over
    // at most 16 KiB at a time whatever its receive buffer; one write per block made the
    // kernel's per-write work (page-cache folios, block reservations) a sixth of a throttled
    // 1 GiB download's CPU, where gathering them costs one copy in memory.
    if (used_ == 0 && n >= cap_) return write(p, n);
    while (n > 0) {
      std::size_t take = std::min(n, cap_ - used_);
      std::memcpy(buf_ + used_, p, take);
      used_ += take;
      p += take;
      n -= take;
      if (used_ == cap_ && !flush()) return false;
    }
    return true;
  }
  // Writes what was gathered. Call before the file is closed or its length is read.
  bool flush() {
    if (error_) return false;
    if (used_ == 0) return true;
    const std::size_t n = used_;
    used_ = 0;
    return write(buf_, n);
  }
  const std::optional<Error>& error() const { return error_; }

 private:
  bool write(const char* p, std::size_t n) {
    if (auto w = file_->write_all(p, n); !w) {
      error_ = w.error();
      return false;
    }
    return true;
  }

  char* buf_;
  std::size_t cap_;
  platform::DataFile* file_ = nullptr;
  std::size_t used_ = 0;
  std::optional<Error> error_;
};

}  // namespace zyv::download
