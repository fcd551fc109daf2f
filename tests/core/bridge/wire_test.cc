/*
 * Pins the byte layout of the bridge's blocks in both directions. Argument blocks are spelled out
 * by hand, copied into a runtime vector and decoded by a WireReader that is handed vec_free along
 * with it; answer blocks come out of a WireWriter and are compared with literal bytes. Integers
 * are little-endian, texts and lists start with a four-byte length or count, and optionals with a
 * flag byte. A read sequence closes with finish, which is what rejects leftover bytes. The record
 * tests run put on the same writer, so a field added, dropped or moved changes the expected bytes
 * or sizes.
 */
#include "bridge/wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "bridge/records.h"
#include "bridge/runtime.h"

namespace zyv::bridge {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A block in a runtime vector, as the front end hands it over.
std::uint8_t* block_of(const Bytes& b, std::size_t vector_len) {
  // vector_len must be at least b.size(), because the copy below writes that many bytes into the
  // vector.
  std::uint8_t* p = vec_new(static_cast<std::int32_t>(vector_len));
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
  if (!b.empty()) std::memcpy(p, b.data(), b.size());
  return p;
}

TEST(WireReader, GoldenArgumentBlocks) {
  {
    // Length 2, then "ab", then 0x50 as a u32, which is 80: 4 + 2 + 4 = 10 bytes.
    Bytes b{0x02, 0, 0, 0, 0x61, 0x62, 0x50, 0, 0, 0};
    WireReader r(block_of(b, b.size()), 10, 10, &vec_free);
    EXPECT_EQ(r.read_text(), "ab");
    EXPECT_EQ(r.read_u32(), 80u);
    r.finish();
  }
  {
    // An absent optional is its zero flag alone; no length follows.
    Bytes b{0x00};
    WireReader r(block_of(b, 1), 1, 1, &vec_free);
    EXPECT_EQ(r.read_optional_text(), std::nullopt);
    r.finish();
  }
  {
    Bytes b{0x01, 0x02, 0, 0, 0, 0x44, 0x3A};
    WireReader r(block_of(b, b.size()), 7, 7, &vec_free);
    EXPECT_EQ(r.read_optional_text(), std::optional<std::string>("D:"));
    r.finish();
  }
  {
    // The count 2, then two texts of 4 + 1 bytes each: 4 + 5 + 5 = 14.
    Bytes b{0x02, 0, 0, 0, 0x01, 0, 0, 0, 0x61, 0x01, 0, 0, 0, 0x62};
    WireReader r(block_of(b, b.size()), 14, 14, &vec_free);
    EXPECT_EQ(r.read_text_list(), (std::vector<std::string>{"a", "b"}));
    r.finish();
  }
  {
    // A flag byte of 2 reads as present; a non-zero bool byte as true; the empty text.
    Bytes b{0x02, 0, 0, 0, 0, 0x07};
    WireReader r(block_of(b, b.size()), 6, 6, &vec_free);
    // Present but empty must stay distinct from absent, so "" is expected here and not nullopt.
    EXPECT_EQ(r.read_optional_text(), std::optional<std::string>(""));
    EXPECT_TRUE(r.read_bool());
    r.finish();
  }
}

// One malformed block. The two lengths are given apart from the bytes so that a case can declare
// less data than its vector holds.
struct BadBlock {
  const char* name;
  Bytes bytes;
  std::int32_t vector_length;
  std::int32_t data_length;
  std::function<void(WireReader&)> read;
};

TEST(WireReader, DecodingFailures) {
  auto text_u32 = [](WireReader& r) {
    r.read_text();
    r.read_u32();
  };
  auto text = [](WireReader& r) { r.read_text(); };
  auto list = [](WireReader& r) { r.read_text_list(); };
  // FF FF FF 7F is 2147483647 with nothing behind it, so a length or count has to be checked
  // against the bytes that remain. With 11 bytes, text and u32 use 10 and one is left over; with a
  // data length of 9, the u32 would need one byte beyond the data although the vector has it.
  const BadBlock cases[] = {
      {"cut inside the u32", {2, 0, 0, 0, 'a', 'b', 0x50, 0}, 8, 8, text_u32},
      {"text not UTF-8", {1, 0, 0, 0, 0xFF}, 5, 5, text},
      {"negative text length", {0xFF, 0xFF, 0xFF, 0xFF}, 4, 4, text},
      {"list count -1", {0xFF, 0xFF, 0xFF, 0xFF}, 4, 4, list},
      {"huge count in a small block", {0xFF, 0xFF, 0xFF, 0x7F}, 4, 4, list},
      {"huge text length", {0xFF, 0xFF, 0xFF, 0x7F}, 4, 4, text},
      {"data_length one more", {2, 0, 0, 0, 'a', 'b', 0x50, 0, 0, 0, 0}, 11, 11, text_u32},
      {"data_length one less, vector holds all",
       {2, 0, 0, 0, 'a', 'b', 0x50, 0, 0, 0},
       10,
       9,
       text_u32},
      {"bytes where none are due", {0}, 1, 1, [](WireReader&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built outside EXPECT_THROW: the constructor has to accept these lengths, and the error has
    // to come from a read or from finish.
    WireReader r(block_of(c.bytes, c.bytes.size()), c.vector_length, c.data_length, &vec_free);
    EXPECT_THROW(
        {
          c.read(r);
          r.finish();
        },
        DecodeError);
  }
}

TEST(WireWriter, GoldenAnswerBlocks) {
  EXPECT_EQ(std::move(WireWriter().status(0).put_bool(true)).take(), (Bytes{0, 1}));
  EXPECT_EQ(std::move(WireWriter().status(0).put_bool(false)).take(), (Bytes{0, 0}));
  EXPECT_EQ(std::move(WireWriter().status(0).put_text("1.0.37")).take(),
            (Bytes{0, 6, 0, 0, 0, 0x31, 0x2E, 0x30, 0x2E, 0x33, 0x37}));
  EXPECT_EQ(std::move(WireWriter().status(0).put_u64(1024)).take(),
            (Bytes{0, 0, 4, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(std::move(WireWriter().status(0)).take(), (Bytes{0}));
  // Absent takes one byte after the status; the present empty text below takes five, a flag and a
  // zero length.
  EXPECT_EQ(std::move(WireWriter().status(0).put_optional_text(std::nullopt)).take(),
            (Bytes{0, 0}));
  EXPECT_EQ(std::move(WireWriter().status(0).put_optional_text("")).take(),
            (Bytes{0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(std::move(WireWriter().put_text("")).take(), (Bytes{0, 0, 0, 0}));
  // 1024.5 is 2^10 times (1 + 2^-11), so its bits are 0x4090020000000000, written lowest byte
  // first.
  EXPECT_EQ(std::move(WireWriter().put_f64(1024.5)).take(),
            (Bytes{0, 0, 0, 0, 0, 0x02, 0x90, 0x40}));
  EXPECT_EQ(std::move(WireWriter().put_i64(-2)).take(),
            (Bytes{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(fault_report("bad"), (Bytes{3, 3, 0, 0, 0, 0x62, 0x61, 0x64}));
}

// Every text of an answer is valid UTF-8, whatever was handed to the writer.
TEST(WireWriter, TextsAreValidUtf8WithReplacements) {
  const std::string fffd = "\xEF\xBF\xBD";
  // A cut but so far valid start such as E4 BD becomes one replacement, while bytes that can form
  // no character get one each: C0 AF gives two, ED A0 80 three. The "a\xFF" literal is split
  // because a hex escape would take the following b as another digit.
  const struct {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"valid", "路径/模型", "路径/模型"},
      {"lone FF",
       "a\xFF"
       "b",
       "a" + fffd + "b"},
      {"cut character at the end", "last read: '\"apps\": \xE4'",
       "last read: '\"apps\": " + fffd + "'"},
      {"cut in the middle", "\xE4\xBDx", fffd + "x"},
      {"lone continuation", "\x80", fffd},
      {"overlong slash", "\xC0\xAF", fffd + fffd},
      {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"Latin-1 name", "caf\xE9.bin", "caf" + fffd + ".bin"},
  };
  for (const auto& c : cases) {
    // from is where the text's length starts: 0 for a plain text, 4 behind a list's count, 1
    // behind an optional's flag or a fault's status byte.
    auto text_of = [](const Bytes& b, std::size_t from) {
      std::uint32_t n = 0;
      // Copies the length in host byte order, so this helper presumes a little-endian machine.
      std::memcpy(&n, b.data() + from, 4);
      return std::string(b.begin() + from + 4, b.begin() + from + 4 + n);
    };
    EXPECT_EQ(text_of(std::move(WireWriter().put_text(c.in)).take(), 0), c.out) << c.name;
    EXPECT_EQ(text_of(std::move(WireWriter().put_text_list({c.in})).take(), 4), c.out) << c.name;
    EXPECT_EQ(text_of(std::move(WireWriter().put_optional_text(c.in)).take(), 1), c.out) << c.name;
    EXPECT_EQ(text_of(fault_report(c.in), 1), c.out) << c.name;
  }
}

TEST(Records, GoldenRecords) {
  {
    WireWriter w;
    put(w, install::DepEntry{"ffmpeg", "6", true, ""});
    EXPECT_EQ(std::move(w).take(),
              (Bytes{6, 0, 0, 0, 'f', 'f', 'm', 'p', 'e', 'g', 1, 0, 0, 0, '6', 1, 0, 0, 0, 0}));
  }
  {
    install::ManualModelInfo m;
    m.id = "m";
    m.download_url = "u";
    WireWriter w;
    put(w, m);
    EXPECT_EQ(std::move(w).take(), (Bytes{1, 0, 0, 0, 'm', 0, 0, 1, 1, 0, 0, 0, 'u', 0}));
  }
  {
    // No progress: the running byte, two texts, the absent flag, the ready byte, one text.
    state::ManagerUpdateStatus s;
    s.running = true;
    s.ready = true;
    WireWriter w;
    put(w, s);
    EXPECT_EQ(std::move(w).take(), (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}));
  }
  {
    install::InstallProgress p;
    p.speed_bps = 1024.5;
    WireWriter w;
    put(w, p);
    Bytes b = std::move(w).take();
    // label, received, total absent, stage, three counters, then the speed's bits.
    const std::size_t at = 4 + 8 + 1 + 4 + 12;
    // Guards the slice below, which covers bytes 29 to 36; iterators past the end would be
    // undefined behaviour.
    ASSERT_GE(b.size(), at + 8);
    EXPECT_EQ(Bytes(b.begin() + at, b.begin() + at + 8), (Bytes{0, 0, 0, 0, 0, 0x02, 0x90, 0x40}));
  }
  {
    ShippedState s;
    s.files = {{"a", 5}};
    WireWriter w;
    put(w, s);
    EXPECT_EQ(std::move(w).take(), (Bytes{1, 0, 0, 0, 1, 0, 0, 0, 'a', 5, 0, 0, 0, 0, 0, 0, 0}));
  }
}

// Lengths of the all-empty records: texts and lists 4 bytes, optionals 1, numbers at width.
TEST(Records, EmptyRecordSizes) {
  auto size_of = [](const auto& r) {
    WireWriter w;
    put(w, r);
    return w.bytes().size();
  };
  // 29 bytes ahead of the speed, 8 for the speed and 9 after it.
  EXPECT_EQ(size_of(empty_record<install::InstallProgress>()), 46u);
  EXPECT_EQ(size_of(empty_record<api::CoreInit>()), 79u);
  EXPECT_EQ(size_of(empty_record<ShippedState>()), 4u);
  EXPECT_EQ(size_of(empty_record<api::CorePaths>()), 28u);
  // AppInfo's own default says license_safe; the empty record says false.
  WireWriter w;
  put(w, empty_record<catalogue::AppInfo>());
  // Byte 20 comes right after five empty four-byte fields.
  EXPECT_EQ(w.bytes()[5 * 4], 0);
  WireWriter d;
  put(d, empty_record<install::DownloadFileProgress>());
  EXPECT_EQ(d.bytes().size(), 4u + 4 + 8 + 1 + 4 + 4 + 8);
}

}  // namespace
}  // namespace zyv::bridge
