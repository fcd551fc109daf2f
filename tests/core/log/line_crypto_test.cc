/*
 * Tests the encrypted line format and the key file behind it. Base64 is checked first because an
 * encrypted line is the prefix zyve1: followed by Base64 of nonce, ciphertext and tag. Decryption
 * is then fed mixed input, where lines it cannot open vanish and plain ones pass through. The key
 * tests cover creation, repair and a race between processes and threads, which must end with one
 * key for the whole folder.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "log/line_crypto.h"
#include "support/temp.h"

namespace {

using namespace zyv::log;
using zyv::testing::read_text;
using zyv::testing::TempDir;
using zyv::testing::write_text;

// Fills the key with one repeated byte, so different arguments give different keys and runs are
// repeatable.
LineKey key_of(std::uint8_t b) {
  LineKey k;
  k.fill(b);
  return k;
}

TEST(Base64, RoundTripsAndRejectsNonCanonical) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\x00\xff\x10"}) {
    auto enc = base64_encode(s);
    auto dec = base64_decode(enc);
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(*dec, s);
  }
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_FALSE(base64_decode("Zm8"));   // missing padding
  // "fo" leaves four bits for the last character, 1111, padded with two zero bits to 60, which is
  // 8. The character 9 is 61 and sets a bit that belongs to no byte, so the decoder must refuse
  // it.
  EXPECT_FALSE(base64_decode("Zm9="));  // bits under the padding
  EXPECT_FALSE(base64_decode("Z=8="));  // data after padding
  EXPECT_FALSE(base64_decode("Zm-v"));  // URL alphabet
}

TEST(LineCrypto, EncryptedLinesDecryptUnderTheirKeyOnly) {
  const LineKey k = key_of(1);
  std::string a = encrypt_log_line(k, "{\"ev\":\"a\"}");
  ASSERT_TRUE(a.starts_with("zyve1:"));
  auto raw = base64_decode(a.substr(6));
  ASSERT_TRUE(raw);
  // A 12-byte nonce, the 10 bytes of text and a 16-byte tag; the ciphertext is as long as its
  // text.
  EXPECT_EQ(raw->size(), 12u + 10u + 16u);
  EXPECT_NE(encrypt_log_line(k, "x"), encrypt_log_line(k, "x"));  // fresh nonce every time

  std::string other = encrypt_log_line(key_of(2), "secret of another key");
  // Mixes what a log file may hold. The line under another key, the invalid Base64, the payload
  // too short for nonce and tag, and the empty lines are dropped. Carriage returns at the line end
  // are removed, and zyve without the rest of the prefix counts as plain text.
  std::string data = a + "\n" + "plain line\r\n" + other + "\n\n" + encrypt_log_line(k, "中文") +
                     "\r\r\n" + "zyve1:!!!!\n" + "zyve1:" + base64_encode("short") + "\nzyve\n";
  EXPECT_EQ(decrypt_log_lines(k, data), "{\"ev\":\"a\"}\nplain line\n中文\nzyve\n");
}

TEST(LineCrypto, CutLineIsDropped) {
  const LineKey k = key_of(3);
  std::string a = encrypt_log_line(k, "complete line");
  std::string b = encrypt_log_line(k, "cut line");
  // The 8 bytes of text make 36 raw bytes and 48 Base64 characters. Without the last 5 there are
  // 43, not a multiple of 4, so the line is dropped whole instead of giving partial text.
  EXPECT_EQ(decrypt_log_lines(k, a + "\n" + b.substr(0, b.size() - 5)), "complete line\n");
}

TEST(LogKey, CreatesReadsAndRepairs) {
  TempDir dir;
  const auto folder = dir.path() / "a" / "b";
  LineKey k1 = load_or_create_log_key(folder);
  std::string text = read_text(folder / "log.key");
  // 32 key bytes as lower-case hex digits, with no newline after them.
  ASSERT_EQ(text.size(), 64u);
  for (char c : text) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  EXPECT_EQ(load_or_create_log_key(folder), k1);
  const auto perms = std::filesystem::status(folder / "log.key").permissions();
  EXPECT_EQ(perms & std::filesystem::perms::others_all, std::filesystem::perms::none);

  // White space around the digits is accepted, upper case too.
  std::string upper = text;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  write_text(folder / "log.key", " \n" + upper + "\r\n");
  EXPECT_EQ(load_or_create_log_key(folder), k1);

  // 63 digits: replaced by a new key that is then kept.
  write_text(folder / "log.key", text.substr(0, 63));
  LineKey k2 = load_or_create_log_key(folder);
  EXPECT_NE(k2, k1);
  EXPECT_EQ(read_text(folder / "log.key").size(), 64u);
  EXPECT_EQ(load_or_create_log_key(folder), k2);
  // No temporary files are left behind.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(folder)) ++entries;
  EXPECT_EQ(entries, 1);
}

// A key name taken by a folder cannot be read nor replaced: the log still gets a key (its lines
// readable only in this run) and no temporary file stays.
TEST(LogKey, AFolderInTheKeysPlaceGivesAKeyForThisRun) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "log.key");
  const LineKey a = load_or_create_log_key(dir.path());
  const LineKey b = load_or_create_log_key(dir.path());
  // The key cannot be stored, so the second call has nothing to read and makes another one.
  EXPECT_NE(a, b);
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(LogKey, ConcurrentStartsAgreeOnOneKey) {
  for (int round = 0; round < 5; ++round) {
    TempDir dir;
    const auto folder = dir.path() / "logs";
    // Several processes and threads race for the first key.
    std::vector<int> pipes;
    std::vector<pid_t> kids;
    // Each child sends its key back through its own pipe, since memory is not shared after fork.
    for (int p = 0; p < 4; ++p) {
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      pid_t pid = fork();
      if (pid == 0) {
        close(fds[0]);
        LineKey k = load_or_create_log_key(folder);
        (void)!write(fds[1], k.data(), k.size());
        _exit(0);
      }
      // Once the parent's copy of the write end is closed, a child that dies early makes the read
      // below return 0 instead of blocking for good.
      close(fds[1]);
      pipes.push_back(fds[0]);
      kids.push_back(pid);
    }
    // Sized before the threads start, so that each writes its own slot without the vector moving.
    // The children's keys are appended after the join.
    std::vector<LineKey> keys(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] { keys[t] = load_or_create_log_key(folder); });
    }
    for (auto& t : threads) t.join();
    for (std::size_t p = 0; p < kids.size(); ++p) {
      LineKey k{};
      ASSERT_EQ(read(pipes[p], k.data(), k.size()), 32);
      close(pipes[p]);
      int st = 0;
      waitpid(kids[p], &st, 0);
      keys.push_back(k);
    }
    // Comparing with the stored key also catches the case where a loser of the race keeps a key
    // that is not on disk.
    const LineKey on_disk = load_or_create_log_key(folder);
    for (const auto& k : keys) EXPECT_EQ(k, on_disk);
  }
}

}  // namespace
