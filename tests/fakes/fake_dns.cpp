/*
 * Answers DNS queries on a loopback UDP socket from one background thread, building the replies
 * byte by byte. The constructors store their plan and call Start, which binds the socket and runs
 * Serve in the thread. Serve logs the asked name, then builds the reply from the scripted records
 * or from a mode picked by position or by name. The query log is shared with the test's thread
 * under lock_.
 */
#include "tests/fakes/fake_dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

namespace zarn::test {

namespace {

void Put16(std::string& s, int v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v & 0xff));
}

// Writes a length byte before each label and a zero byte at the end: "dc1.example.org" becomes 3
// dc1 7 example 3 org 0, which is 17 bytes. Labels must stay within 63 bytes, as the length is not
// checked here.
std::string Name(const std::string& dotted) {
  std::string out;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    out.push_back(static_cast<char>(dot - start));
    out += dotted.substr(start, dot - start);
    start = dot + 1;
  }
  out.push_back('\0');
  return out;
}

// The dotted, lower-case name of the question; "" when it does not parse.
std::string QuestionName(const std::string& query) {
  std::string name;
  size_t at = 12;
  while (at < query.size()) {
    size_t len = static_cast<unsigned char>(query[at]);
    if (len == 0) return name;
    // A length above 63 also covers compression pointers, whose first byte is 0xC0 or more.
    if (len > 63 || at + 1 + len > query.size()) return "";
    if (!name.empty()) name += '.';
    for (size_t i = 0; i < len; ++i)
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(query[at + 1 + i])));
    at += 1 + len;
  }
  return "";
}

std::string Answer(const std::string& query, FakeDns::Mode mode) {
  // Header (id copied), the question copied, then the records.
  std::string q = query.substr(12);
  struct Rec {
    int prio, weight, port;
    const char* target;
  } recs[] = {{10, 0, 389, "dc1.example.org"}, {5, 50, 636, "dc2.example.org"}, {5, 10, 88, "dc3.example.org"}};
  std::string answers;
  int count = 0;
  if (mode == FakeDns::Cname) {
    std::string target = Name("real.example.org");
    // The pointer 0xC00C means offset 12, where the question's name starts right after the header.
    answers += "\xC0\x0C";
    Put16(answers, 5);
    Put16(answers, 1);
    // The size is passed because the literal starts with zero bytes, which would otherwise end it.
    // The four bytes are a TTL of 3600 seconds.
    answers += std::string("\0\0\x0e\x10", 4);
    Put16(answers, static_cast<int>(target.size()));
    answers += target;
    count = 1;
  } else if (mode != FakeDns::Empty) {
    for (const auto& r : recs) {
      std::string rdata;
      Put16(rdata, r.prio);
      Put16(rdata, r.weight);
      Put16(rdata, r.port);
      rdata += Name(r.target);
      answers += "\xC0\x0C";
      Put16(answers, 33);
      Put16(answers, 1);
      answers += std::string("\0\0\x0e\x10", 4);
      Put16(answers, static_cast<int>(rdata.size()));
      answers += rdata;
      ++count;
    }
  }
  std::string out = query.substr(0, 2);
  Put16(out, 0x8180);
  Put16(out, 1);
  Put16(out, count);
  Put16(out, 0);
  Put16(out, 0);
  out += q + answers;
  // Twenty bytes cover the first record's 12 bytes of name, type, class, TTL and length and 8 of
  // its 23 data bytes, while the header still counts three records.
  if (mode == FakeDns::Truncated) out.resize(12 + q.size() + 20);
  // The id stays, so a client matches the reply to its query and then fails on the rest.
  if (mode == FakeDns::Garbage) out = out.substr(0, 2) + std::string(40, '\xff');
  return out;
}

}  // namespace

FakeDns::FakeDns(std::vector<Mode> modes) : modes_(std::move(modes)) { Start(); }

FakeDns::FakeDns(std::map<std::string, Mode> byName) : byName_(std::move(byName)), useNames_(true) {
  Start();
}

FakeDns::FakeDns(Script script) : scripted_(true), script_(std::move(script)) { Start(); }

// Unlisted names get a reply without records and without an error code. The question is copied by
// its own length, so records that follow it in the query are left out, in line with the zero
// counts in the header.
std::string FakeDns::ScriptedAnswer(const std::string& query, const std::string& name) {
  auto lower = [](std::string t) {
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  // A non-empty dotted name takes two more bytes on the wire, its first length byte and the final
  // zero. For "a.b" the type is therefore at 12 + 3 + 2 = 17. A query too short for type and class
  // gives 0, which matches no record.
  const int qtype = query.size() >= 12 + name.size() + 6
                        ? (static_cast<unsigned char>(query[12 + name.size() + 2]) << 8) |
                              static_cast<unsigned char>(query[12 + name.size() + 3])
                        : 0;
  std::string answers;
  int count = 0;
  auto record = [&](int type, const std::string& rdata) {
    answers += "\xC0\x0C";
    Put16(answers, type);
    Put16(answers, 1);
    answers += std::string("\0\0\x0e\x10", 4);
    Put16(answers, static_cast<int>(rdata.size()));
    answers += rdata;
    ++count;
  };
  for (const auto& [n, targets] : script_.srv)
    if (qtype == 33 && lower(n) == name)
      for (const auto& [target, port] : targets) {
        std::string rdata;
        Put16(rdata, 0);
        Put16(rdata, 0);
        Put16(rdata, port);
        rdata += Name(target);
        record(33, rdata);
      }
  for (const auto& [n, address] : script_.a)
    if (qtype == 1 && lower(n) == name) {
      unsigned char ip[4];
      inet_pton(AF_INET, address.c_str(), ip);
      record(1, std::string(reinterpret_cast<char*>(ip), 4));
    }
  std::string out = query.substr(0, 2);
  Put16(out, 0x8180);
  Put16(out, 1);
  Put16(out, count);
  Put16(out, 0);
  Put16(out, 0);
  // The question: name, type and class as asked.
  out += query.substr(12, name.size() + 2 + 4) + answers;
  return out;
}

void FakeDns::Start() {
  fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, because Serve uses fd_ at once.
  thread_ = std::thread([this] { Serve(); });
}

FakeDns::~FakeDns() {
  stop_ = true;
  thread_.join();
  // Closed after the join, since the thread may still be polling the descriptor.
  close(fd_);
}

std::vector<std::string> FakeDns::Queries() {
  std::lock_guard guard(lock_);
  return queries_;
}

FakeDns::Mode FakeDns::ModeFor(const std::string& name) {
  if (!useNames_) {
    // Only the server thread touches served_, so it needs no lock.
    Mode mode = served_ < modes_.size() ? modes_[served_] : Garbage;
    ++served_;
    return mode;
  }
  for (const auto& [n, mode] : byName_) {
    std::string lower;
    for (char c : n) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == name) return mode;
  }
  return Empty;
}

void FakeDns::Serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 50 ms limit lets the loop notice stop_ when no query comes.
    if (poll(&p, 1, 50) != 1) continue;
    char buf[1500];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t r = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // Drops receive errors (-1) and datagrams shorter than a DNS header; the answer builders take
    // substr(12), which throws on less.
    if (r < 12) continue;
    std::string query(buf, static_cast<size_t>(r));
    std::string name = QuestionName(query);
    {
      // Logged before the reply goes out, so a test that has its answer finds the name in
      // Queries().
      std::lock_guard guard(lock_);
      queries_.push_back(name);
    }
    std::string reply = scripted_ ? ScriptedAnswer(query, name) : Answer(query, ModeFor(name));
    sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

}  // namespace zarn::test
