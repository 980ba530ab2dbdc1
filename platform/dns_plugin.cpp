// The c-ares side of platform/dns.h, built as the plugin module libzarn_dns.so.
#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/dns.h"

namespace zarn::platform {
namespace {

// The slot that the callback fills and Query reads. It lives on Query's stack, so the channel must
// be gone before it is. status starts as a failure, so a reply that never came cannot pass for
// success.
struct Answer {
  bool done = false;
  int status = ARES_ENOTFOUND;
  std::vector<unsigned char> bytes;
};

// abuf belongs to c-ares and is good only during the callback, hence the copy. done is set on
// failure too, or Query would keep waiting for a query that has ended.
void OnAnswer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* a = static_cast<Answer*>(arg);
  a->done = true;
  a->status = status;
  if (status == ARES_SUCCESS && abuf && alen > 0) a->bytes.assign(abuf, abuf + alen);
}

// One query on a fresh channel, waited for with poll; false on any failure.
bool Query(const std::string& name, int type, const std::string& servers, int timeoutMs,
           std::vector<unsigned char>& bytes) {
  ares_options opts{};
  opts.timeout = timeoutMs;
  opts.tries = 2;
  // The hosts file and search domains play no part: the name is asked as it is.
  opts.flags = ARES_FLAG_NOSEARCH;
  ares_channel channel;
  // c-ares heeds a field of opts only when its bit is in this mask, so a new option needs both. On
  // failure there is no channel to destroy.
  if (ares_init_options(&channel, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS) !=
      ARES_SUCCESS)
    return false;
  // An empty list keeps the servers of the system's own configuration.
  if (!servers.empty() && ares_set_servers_ports_csv(channel, servers.c_str()) != ARES_SUCCESS) {
    ares_destroy(channel);
    return false;
  }
  Answer answer;
  // The callback may already run inside this call, when the query fails at once; the loop below is
  // then skipped.
  ares_query(channel, name.c_str(), ns_c_in, type, OnAnswer, &answer);
  // Bounds the whole wait, retries included: a timeoutMs of 2000 gives 2000 * 3 + 500 = 6500 ms.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs * 3 + 500);
  while (!answer.done) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int mask = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    int n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(mask, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(mask, i)) ev |= POLLOUT;
      if (ev) fds[n++] = {socks[i], ev, 0};
    }
    if (n == 0) break;
    timeval tv{}, *tvp = ares_timeout(channel, nullptr, &tv);
    // Sleeps no longer than until c-ares next has a time-out to handle: 1 s and 500000 us make
    // 1500 ms.
    int wait = tvp ? static_cast<int>(tvp->tv_sec * 1000 + tvp->tv_usec / 1000) : 100;
    ::poll(fds, static_cast<nfds_t>(n), wait);
    bool any = false;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents) {
        any = true;
        // Errors and hang-ups are passed as readable, so that c-ares meets the failure when it
        // reads.
        ares_process_fd(channel, (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD,
                        (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD);
      }
    }
    // Even with no socket ready c-ares must be called, since this is where it resends or gives up
    // after a time-out.
    if (!any) ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    if (std::chrono::steady_clock::now() > deadline) break;
  }
  ares_destroy(channel);  // runs the callback with ARES_EDESTRUCTION when still pending
  if (answer.status != ARES_SUCCESS) return false;
  bytes = std::move(answer.bytes);
  return true;
}

class CaresResolver : public IDnsResolver {
 public:
  CaresResolver() { ares_library_init(ARES_LIB_INIT_ALL); }

  bool QuerySrv(const std::string& name, const std::string& servers, int timeoutMs,
                std::vector<DnsSrvRecord>& out) override {
    std::vector<unsigned char> bytes;
    if (!Query(name, ns_t_srv, servers, timeoutMs, bytes)) return false;
    ares_srv_reply* reply = nullptr;
    if (ares_parse_srv_reply(bytes.data(), static_cast<int>(bytes.size()), &reply) != ARES_SUCCESS)
      return false;
    for (ares_srv_reply* r = reply; r; r = r->next)
      out.push_back({r->host ? r->host : "", r->port, r->priority, r->weight});
    ares_free_data(reply);
    return true;
  }

  // Walks the raw reply and appends the target of each CNAME in the answer section. A reply
  // without one answers true and adds nothing; targets found before a malformed record stay in out
  // although the result is false.
  bool QueryCname(const std::string& name, const std::string& servers, int timeoutMs,
                  std::vector<std::string>& out) override {
    std::vector<unsigned char> bytes;
    if (!Query(name, ns_t_cname, servers, timeoutMs, bytes)) return false;
    const unsigned char* buf = bytes.data();
    const int len = static_cast<int>(bytes.size());
    if (len < 12) return false;
    // The counts are big-endian, after the id and flags of the 12-byte header: bytes 0x01 0x02
    // mean 258.
    int qd = (buf[4] << 8) | buf[5], an = (buf[6] << 8) | buf[7];
    const unsigned char* p = buf + 12;
    for (int i = 0; i < qd; ++i) {
      char* qname = nullptr;
      long enc = 0;
      if (ares_expand_name(p, buf, len, &qname, &enc) != ARES_SUCCESS) return false;
      ares_free_string(qname);
      // enc is the length of the name as encoded, 2 for a bare compression pointer however long
      // the expanded name is; the 4 bytes are the question's type and class.
      p += enc + 4;
      if (p > buf + len) return false;
    }
    for (int i = 0; i < an; ++i) {
      char* rname = nullptr;
      long enc = 0;
      if (ares_expand_name(p, buf, len, &rname, &enc) != ARES_SUCCESS) return false;
      ares_free_string(rname);
      p += enc;
      if (p + 10 > buf + len) return false;
      // The 10 fixed bytes are type (0-1), class (2-3), TTL (4-7) and data length (8-9).
      int rtype = (p[0] << 8) | p[1], rdlen = (p[8] << 8) | p[9];
      p += 10;
      if (p + rdlen > buf + len) return false;
      if (rtype == ns_t_cname) {
        char* target = nullptr;
        if (ares_expand_name(p, buf, len, &target, &enc) != ARES_SUCCESS) return false;
        out.emplace_back(target);
        ares_free_string(target);
      }
      // Steps by the record's own length, so records of other types are passed over unread.
      p += rdlen;
    }
    return true;
  }

  bool QueryA(const std::string& name, const std::string& servers, int timeoutMs,
              std::vector<std::string>& out) override {
    std::vector<unsigned char> bytes;
    if (!Query(name, ns_t_a, servers, timeoutMs, bytes)) return false;
    ares_addrttl addrs[16];
    // Goes in as the room in addrs and comes back as the number filled, so at most 16 addresses
    // are returned.
    int n = 16;
    if (ares_parse_a_reply(bytes.data(), static_cast<int>(bytes.size()), nullptr, addrs, &n) != ARES_SUCCESS)
      return false;
    for (int i = 0; i < n; ++i) {
      char text[INET_ADDRSTRLEN];
      if (inet_ntop(AF_INET, &addrs[i].ipaddr, text, sizeof text)) out.emplace_back(text);
    }
    return !out.empty();
  }
};

}  // namespace
}  // namespace zarn::platform

// The resolver is built on the first call, which also initialises c-ares, and stays owned by the
// module: the caller must not delete it. The void* holds an IDnsResolver pointer and must be cast
// back to exactly that type.
extern "C" __attribute__((visibility("default"))) void* zarn_plugin_dns() {
  static zarn::platform::CaresResolver resolver;
  return static_cast<zarn::platform::IDnsResolver*>(&resolver);
}
