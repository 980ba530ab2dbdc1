/*
 * Receives the browser's redirect of an OAuth2 logon on a local HTTP port and hands its query
 * parameters to the waiting caller. Listen binds the address of the redirect URI, Start serves it
 * from one background thread, and WaitRequest blocks until the first request has been answered or
 * the deadline passes, so they are called in that order. The two threads meet in the claimed, done
 * and target members, under one lock.
 */
#include "connections/oauth2_listener.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "connections/http_url.h"
#include "core/jynstrings.h"

namespace zarn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Splits at '&', then at the first '=' of each item, so "a=b=c" gives a the value "b=c", and an
// item without '=' gets an empty value. Plus signs become spaces before percent decoding, so
// "x+y%2Bz" yields "x y+z"; the other order would lose the encoded plus.
TQueryParams ParseQueryParams(const std::string& query) {
  TQueryParams out;
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t end = query.find('&', pos);
    if (end == std::string::npos) end = query.size();
    std::string item = query.substr(pos, end - pos);
    if (!item.empty()) {
      size_t eq = item.find('=');
      std::string name = item.substr(0, eq);
      std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
      for (auto* s : {&name, &value})
        for (char& c : *s)
          if (c == '+') c = ' ';
      out.emplace(PercentDecode(name), PercentDecode(value));
    }
    pos = end + 1;
  }
  return out;
}

namespace {

// A request line and headers of a browser fit well within this; a callback has no body.
constexpr uint32_t kMaxHeaderBytes = 16384;
constexpr uint64_t kMaxBodyBytes = 4096;
constexpr auto kSessionTimeout = std::chrono::seconds(30);

}  // namespace

// The acceptors are declared after io, so they are destroyed before the context they belong to.
// The page is set before the thread starts and only read afterwards, hence without the lock.
struct TOAuth2CallbackListener::Impl {
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::thread thread;
  std::string page;
  uint16_t port = 0;

  std::mutex lock;
  std::condition_variable answered;
  bool claimed = false;  // a first request was read
  bool done = false;     // and its answer written (or failed)
  std::string target;

  // One connection with one request. Each pending operation holds a shared_ptr to the session,
  // which therefore lives until its last handler is gone.
  struct Session : std::enable_shared_from_this<Session> {
    Impl* owner;
    beast::tcp_stream stream;
    beast::flat_buffer buffer{kMaxHeaderBytes};
    http::request_parser<http::string_body> parser;
    http::response<http::string_body> response;
    bool first = false;

    Session(Impl* o, tcp::socket s) : owner(o), stream(std::move(s)) {
      parser.header_limit(kMaxHeaderBytes);
      parser.body_limit(kMaxBodyBytes);
    }

    void Run() {
      // Set once for the whole exchange: reading and writing share these 30 seconds, so a silent
      // connection does not stay open.
      stream.expires_after(kSessionTimeout);
      http::async_read(stream, buffer, parser,
                       [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
    }

    void OnRead(beast::error_code ec) {
      // A connection that fails before a full request was read claims nothing, so the next one can
      // still be the first.
      if (ec) return;
      const auto& req = parser.get();
      {
        std::lock_guard g(owner->lock);
        // Later requests, such as one for an icon, get the same page but leave the stored target
        // alone.
        if (!owner->claimed) {
          owner->claimed = true;
          first = true;
          owner->target = std::string(req.target());
        }
      }
      response.version(req.version());
      response.result(http::status::ok);
      response.set(http::field::content_type, "text/html; charset=utf-8");
      response.set(http::field::cache_control, "no-store");
      response.keep_alive(false);
      response.body() = owner->page;
      // Derives the content length from the body, so it has to follow the assignment of the page.
      response.prepare_payload();
      http::async_write(stream, response, [self = shared_from_this()](beast::error_code, size_t) {
        beast::error_code ignored;
        self->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        // Signalled only after the write, because the waiter may then destroy the listener and cut
        // off the page. A failed write counts too, since the target is already known.
        if (self->first) {
          std::lock_guard g(self->owner->lock);
          self->owner->done = true;
          self->owner->answered.notify_all();
        }
      });
    }
  };

  void Accept(tcp::acceptor& acceptor) {
    acceptor.async_accept([this, &acceptor](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) std::make_shared<Session>(this, std::move(socket))->Run();
      // Re-arms for the next connection, also after a failed accept; only an aborted one ends the
      // loop.
      Accept(acceptor);
    });
  }
};

TOAuth2CallbackListener::TOAuth2CallbackListener() : impl_(std::make_unique<Impl>()) {}

TOAuth2CallbackListener::~TOAuth2CallbackListener() {
  // The accept loop always has work pending, so without the stop the join would not return.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

uint16_t TOAuth2CallbackListener::Port() const { return impl_->port; }

bool TOAuth2CallbackListener::Listen(const std::string& redirectUri, std::string& error) {
  THttpUrl u;
  // The range check protects the later narrowing to 16 bits, where 65536 would become 0 and bind
  // an arbitrary free port.
  if (!ParseHttpUrl(redirectUri, u) || u.scheme != "http" || u.host.empty() || u.port <= 0 || u.port > 65535) {
    error = "Invalid redirect_uri " + redirectUri;
    return false;
  }
  std::vector<asio::ip::address> addresses;
  beast::error_code ec;
  std::string host = LowerCase(u.host);
  if (host == "localhost") {
    addresses.push_back(asio::ip::address_v4::loopback());
  } else {
    auto literal = asio::ip::make_address(u.host, ec);
    if (!ec) {
      addresses.push_back(literal);
    } else {
      tcp::resolver resolver(impl_->io);
      auto results = resolver.resolve(u.host, std::to_string(u.port), tcp::resolver::numeric_service, ec);
      if (ec) {
        error = "Unable to resolve " + u.host + ": " + ec.message();
        return false;
      }
      for (const auto& r : results) {
        auto a = r.endpoint().address();
        bool seen = false;
        // A resolver may list an address more than once, and binding it a second time would fail.
        for (const auto& b : addresses) seen = seen || b == a;
        if (!seen) addresses.push_back(a);
      }
    }
  }
  for (const auto& address : addresses) {
    if (address.is_unspecified()) {
      error = "Refusing to listen on the wildcard address of " + redirectUri;
      return false;
    }
    tcp::endpoint endpoint(address, static_cast<uint16_t>(u.port));
    auto acceptor = std::make_unique<tcp::acceptor>(impl_->io);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec && address.is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
    // Lets a new listener take a port whose last connections are in TIME_WAIT;
    // a port someone still listens on stays refused.
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      error = "Unable to listen on " + address.to_string() + ":" + std::to_string(u.port) + ": " + ec.message();
      // All addresses or none: one failure also releases those already bound.
      impl_->acceptors.clear();
      return false;
    }
    impl_->acceptors.push_back(std::move(acceptor));
  }
  impl_->port = static_cast<uint16_t>(u.port);
  return !impl_->acceptors.empty();
}

void TOAuth2CallbackListener::Start(const std::string& page) {
  if (impl_->thread.joinable() || impl_->acceptors.empty()) return;
  impl_->page = page;
  // Accepts are queued before the thread starts, because run() returns at once when the context
  // has no work.
  for (auto& a : impl_->acceptors) impl_->Accept(*a);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

bool TOAuth2CallbackListener::WaitRequest(std::chrono::steady_clock::time_point deadline, TQueryParams& params) {
  params.clear();
  std::string target;
  {
    std::unique_lock g(impl_->lock);
    // The predicate covers a request answered before this call. On a time-out params stays empty;
    // a target without '?' also leaves it empty, but returns true.
    if (!impl_->answered.wait_until(g, deadline, [this] { return impl_->done; })) return false;
    target = impl_->target;
  }
  size_t q = target.find('?');
  if (q != std::string::npos) params = ParseQueryParams(target.substr(q + 1));
  return true;
}

}  // namespace zarn
