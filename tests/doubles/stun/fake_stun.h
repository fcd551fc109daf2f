// A STUN server for tests. It answers every Binding Request on its socket according to its
// mode and counts what it received. Bind it on 127.0.0.2, .3 or .4 (all of 127/8 is loopback)
// so that several fakes have distinct addresses.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zyv::test {

class FakeStun {
 public:
  enum class Mode {
    Observed,         // XOR-MAPPED-ADDRESS of the sender as seen
    Fixed,            // XOR-MAPPED-ADDRESS fixed_ip:fixed_port
    PortOffset,       // the sender's IP with its port + port_offset (looks symmetric)
    OtherIp,          // other_ip with the sender's port (looks like carrier-grade NAT)
    MappedOnly,       // MAPPED-ADDRESS (not XORed) of the sender
    BothMappedFirst,  // MAPPED-ADDRESS of fixed_ip:fixed_port, then XOR-MAPPED of the sender
    Ipv6Only,         // only an IPv6 XOR-MAPPED-ADDRESS
    WrongTxid,        // a success response whose transaction id differs
    ErrorResponse,    // a Binding Error Response (0x0111)
    FromOtherSocket,  // the right answer, but sent from another port of the same address
    Silence,          // nothing
  };

  explicit FakeStun(std::string ip = "127.0.0.2", Mode mode = Mode::Observed);
  ~FakeStun();
  FakeStun(const FakeStun&) = delete;
  FakeStun& operator=(const FakeStun&) = delete;

  std::string address() const;  // "ip:port"
  std::uint16_t port() const { return port_; }

  void set_mode(Mode m) { mode_.store(m); }
  // The answers' fixed parts. The server's thread reads them while it runs: the port offset
  // may change under it, the others stay as constructed.
  const std::string fixed_ip = "203.0.113.7";
  const std::uint16_t fixed_port = 50312;
  std::atomic<int> port_offset{1000};
  const std::string other_ip = "198.51.100.9";

  int requests() const { return requests_.load(); }
  std::vector<std::vector<std::uint8_t>> received() const;

 private:
  void loop();

  std::string ip_;
  int fd_ = -1;
  int other_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<Mode> mode_;
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> received_;
  std::thread thread_;
};

}  // namespace zyv::test
