// bench_peercache serve DIR SECRET: a serving peer cache over DIR/temp; prints
//   "ready" and serves until standard input closes.
// bench_peercache get URL HASH TARGET SECRET: one ZarnWget through a client-only
//   peer cache; prints "<ms> <source>".
// bench_peercache discover PEERS ROUNDS: PEERS responders on one UDP port of the
//   loopback answer a discovery; prints the median ms to the first usable answer
//   and the median loopback round trip of a bare datagram.
// bench_peercache flood PORT SECONDS RATE SECRET: sends RATE forged and replayed
//   requests a second to 127.0.0.1:PORT for SECONDS.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

#include "connections/peercache/peercache_engine.h"
#include "connections/uZarnHttpUtils.h"
#include "connections/uZarnNotifications.h"
#include "core/random_password.h"
#include "platform/clock.h"

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// Serve and Get both build their settings here, with the two cache folders placed under dir. With
// serve false the option pcoNoServer is added, which makes the process a client only.
zarn::TPeerCacheInit Init(const std::string& dir, const std::string& secret, bool serve) {
  zarn::TPeerCacheInit init;
  init.uuid = zarn::PeerCacheUuid(dir);
  init.secret = secret;
  init.settings.CacheTempPath = dir + "/temp";
  init.settings.CachePermPath = dir + "/permanent";
  init.settings.LimitMBPerSec = 0;
  if (!serve) init.settings.AddOption("pcoNoServer");
  return init;
}

// p lives on this stack frame, so the peer cache lasts exactly as long as the read loop below.
// Returns 2 if the cache does not start, and then "ready" is not printed.
int Serve(const std::string& dir, const std::string& secret) {
  zarn::TZarnMGetProcess p(Init(dir, secret, true));
  if (!p.StartPeerCache()) return 2;
  // The flush of endl matters: a script that waits on a pipe for this word would otherwise not see
  // it while the loop blocks.
  std::cout << "ready" << std::endl;
  std::string line;
  // The lines themselves are dropped; only the end of input ends the loop.
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

// Downloads one file through a peer cache of its own, kept beside the target in "<target>.cache".
// The clock starts after StartPeerCache, so start-up is not part of the printed time.
int Get(const std::string& url, const std::string& hash, const std::string& target, const std::string& secret) {
  zarn::SetDefaultProgressNotification(std::make_shared<zarn::TQuietProgressNotification>());
  zarn::TZarnMGetProcess p(Init(target + ".cache", secret, false));
  if (!p.StartPeerCache()) return 2;
  std::string source;
  // The audit callback is how the source reaches this function, so it has to be set before
  // ZarnWget runs. If it is not called, the source is printed empty.
  zarn::ZarnWgetAuditCallback = [&](const std::string& t, const std::string&, const std::string&, int64_t, int64_t,
                                    int64_t) { source = t; };
  zarn::TZarnWgetOptions o;
  o.ExpectedHash = hash;
  o.MGet = &p;
  o.OnPrint = [](const std::string&, void*, int64_t, int64_t, int64_t) {};
  std::string t = target;
  auto start = Clock::now();
  zarn::ZarnWget(url, t, o);
  // The cast cuts the fraction off: 12.9 ms prints as 12.
  std::cout << static_cast<long>(Ms(start, Clock::now())) << " " << source << std::endl;
  return 0;
}

// Runs the responders as threads of this process, then times the client against them round by
// round. Each round takes one discovery and one bare echo on the same port, so the second figure
// shows how much of the first is plain socket and thread wake-up cost.
int Discover(int peers, int rounds) {
  const std::string secret = "bench-secret";
  const std::string key = zarn::peercache::DeriveKey(secret, "");
  const std::string hash(64, 'a');
  asio::io_context io;
  udp::endpoint any(asio::ip::address_v4::any(), 0);
  // Owns the sockets while the threads borrow raw pointers, so it must outlive the joins. It is
  // declared after io because a socket has to be destroyed before its context.
  std::vector<std::unique_ptr<udp::socket>> responders;
  uint16_t port = 0;
  for (int i = 0; i < peers; ++i) {
    auto s = std::make_unique<udp::socket>(io);
    s->open(udp::v4());
    // Has to be set before bind, or the second socket could not take a port already in use.
    s->set_option(asio::socket_base::reuse_address(true));  // every one receives the broadcast
    s->bind(udp::endpoint(asio::ip::address_v4::any(), port));
    // The first bind asks for port 0 and gets a free one from the system; from then on port holds
    // that number and the later sockets bind to the same one.
    port = s->local_endpoint().port();
    responders.push_back(std::move(s));
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (auto& s : responders) {
    // The pointer is captured by value because s ends with its loop pass. The rest is captured by
    // reference and stays valid until the join.
    threads.emplace_back([&, sock = s.get()] {
      // One per thread: each responder gets its own copy of the same request, and no lock is
      // needed.
      zarn::peercache::TReplayCache replay;
      std::array<char, 512> buf{};
      while (!stop) {
        udp::endpoint from;
        boost::system::error_code ec;
        size_t n = sock->receive_from(asio::buffer(buf), from, 0, ec);
        if (ec || stop) break;
        // The length alone tells a probe from a request. It is echoed before any decoding, which
        // keeps message handling out of the round trip.
        if (n == 1) {  // a bare round-trip probe
          sock->send_to(asio::buffer(buf.data(), 1), from, 0, ec);
          continue;
        }
        zarn::peercache::TDiscoveryMessage m;
        if (zarn::peercache::DecodeMessage(std::string_view(buf.data(), n), key,
                                           zarn::platform::CurrentClock().UnixMs(), replay, m) !=
            zarn::peercache::TRejectReason::None)
          continue;
        zarn::peercache::TDiscoveryMessage a;
        a.kind = zarn::peercache::TMessageKind::Answer;
        a.timestampMs = zarn::platform::CurrentClock().UnixMs();
        a.nonce = zarn::RandomBytes(16);
        a.hashHex = m.hashHex;
        a.size = 1;
        // Carries the nonce of the request back, which ties this answer to it; the answer's own
        // nonce is fresh.
        a.requestNonce = m.nonce;
        a.tcpPort = port;
        std::string out = zarn::peercache::EncodeMessage(a, key);
        sock->send_to(asio::buffer(out), from, 0, ec);
      }
    });
  }
  zarn::TPeerCacheInit init;
  init.uuid = "bench";
  init.secret = secret;
  init.settings.InterfaceName = "lo";
  // The client must use the port the responders were given above, or no round finds an answer.
  init.settings.Port = port;
  init.settings.BroadcastTimeoutMS = 1000;
  init.settings.AddOption("pcoNoServer");
  zarn::TZarnMGetProcess p(init);
  if (!p.StartPeerCache()) return 2;
  std::vector<double> first, rtt;
  udp::socket probe(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    auto answers = p.PeerCache()->Discover(hash, 0, "", 1);
    auto t1 = Clock::now();
    // A round without an answer adds no sample, so the last number printed can be lower than
    // rounds.
    if (!answers.empty()) first.push_back(Ms(t0, t1));
    char c = 'x';
    std::array<char, 512> buf{};
    udp::endpoint from;
    t0 = Clock::now();
    probe.send_to(asio::buffer(&c, 1), udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    probe.receive_from(asio::buffer(buf), from);
    rtt.push_back(Ms(t0, Clock::now()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the answers of the last round drain
  }
  // Set before the sockets are shut down, so that a thread woken from its receive sees it and
  // leaves. Errors of shutdown go to ec, since these sockets have no connected peer.
  stop = true;
  for (auto& s : responders) {
    boost::system::error_code ec;
    s->shutdown(udp::socket::shutdown_both, ec);
    s->close(ec);
  }
  for (auto& t : threads) t.join();
  // Sorts its own copy and takes the upper middle for an even count: of 4 samples, index 2. No
  // samples give -1.
  auto median = [](std::vector<double> v) {
    if (v.empty()) return -1.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::cout << median(first) << " " << median(rtt) << " " << first.size() << std::endl;
  return 0;
}

// Builds both datagrams once and sends them in turn: even i the replayed one, odd i the forged
// one. They carry the same message and differ in the key used to encode it.
int Flood(uint16_t port, int seconds, int rate, const std::string& secret) {
  asio::io_context io;
  udp::socket s(io, udp::v4());
  udp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), port);
  zarn::peercache::TDiscoveryMessage m;
  m.timestampMs = zarn::platform::CurrentClock().UnixMs();
  m.nonce = zarn::RandomBytes(16);
  m.hashHex = std::string(64, 'b');
  std::string replayed = zarn::peercache::EncodeMessage(m, zarn::peercache::DeriveKey(secret, ""));
  std::string forged = zarn::peercache::EncodeMessage(m, "not the key");
  auto start = Clock::now();
  // The product is widened to 64 bits before it is multiplied. A rate of 0 gives no passes, so the
  // division below is not reached.
  for (int64_t i = 0; i < int64_t{seconds} * rate; ++i) {
    // Each send time is counted from start, not from the send before, so delays do not add up. At
    // rate 4, i = 3 is due after 750000 microseconds; a late pass does not sleep and catches up.
    auto due = start + std::chrono::microseconds(i * 1000000 / rate);
    std::this_thread::sleep_until(due);
    boost::system::error_code ec;
    s.send_to(asio::buffer(i % 2 ? forged : replayed), to, 0, ec);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Drops the program name, so a[0] is the mode. The size is compared first on each line, which
  // keeps a[0] from being read when there are no arguments.
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 3 && a[0] == "serve") return Serve(a[1], a[2]);
  if (a.size() == 5 && a[0] == "get") return Get(a[1], a[2], a[3], a[4]);
  if (a.size() == 3 && a[0] == "discover") return Discover(std::stoi(a[1]), std::stoi(a[2]));
  if (a.size() == 5 && a[0] == "flood")
    return Flood(static_cast<uint16_t>(std::stoi(a[1])), std::stoi(a[2]), std::stoi(a[3]), a[4]);
  std::cerr << "usage: see the head of bench_peercache.cpp" << std::endl;
  return 1;
}
