/*
 * Answers HTTP or HTTPS requests on a loopback port as a scriptable management server and records
 * what it received. The httplib handlers funnel requests into Impl::Handle, which logs them, then
 * tries challenges, scripted answers, open routes and lastly routes that need a known user. Log-on
 * fills the session and token maps that later requests are checked against. Setters, getters and
 * Handle share the state in Impl under one mutex, so a test may change or read it from its own
 * thread while the server runs.
 */
#include "tests/fakes/fake_mgmt_server.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <httplib.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "connections/mgmt_server_api.h"

namespace zarn::fakes {

namespace api = zarn::mgmtapi;
using Json = nlohmann::ordered_json;

namespace {

// Gives two digits per byte, so the 16 bytes asked for session ids and tokens become 32
// characters.
std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

// A file that cannot be opened gives an empty string, so the repository route opens the file
// itself first to tell a missing one from an empty one.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// With no result given, the key is still written with a JSON null, so a client finds the same
// three keys in each answer built here.
Json Answer(bool success, const std::string& msg, Json result = nullptr) {
  return Json{{api::mSuccess, success}, {api::mMsg, msg}, {api::mResult, std::move(result)}};
}

void SendJson(httplib::Response& res, int status, const Json& doc) {
  res.status = status;
  res.set_content(doc.dump(), "application/json");
}

// Empty for plain HTTP, for no certificate and for one that did not verify. The certificate is
// fetched before the verify result is read, because OpenSSL also reports X509_V_OK when the peer
// sent none. The get1 call takes a reference, which X509_free gives back.
std::string PeerCN(const httplib::Request& req) {
  if (!req.ssl) return "";
  X509* cert = SSL_get1_peer_certificate(const_cast<SSL*>(req.ssl));
  if (!cert) return "";
  std::string cn;
  if (SSL_get_verify_result(req.ssl) == X509_V_OK) {
    char buf[256] = {0};
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf) > 0) cn = buf;
  }
  X509_free(cert);
  return cn;
}

// Signs a CSR with the test CA: the subject of the request, clientAuth, one day.
std::string SignCsr(const std::string& csrPem, const std::string& caCertFile, const std::string& caKeyFile) {
  // Gives an empty string on failure: the temporary certificate route turns that into a 400, while
  // Login passes it on as an empty certificate.
  BIO* bio = BIO_new_mem_buf(csrPem.data(), static_cast<int>(csrPem.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!req) return "";
  EVP_PKEY* pub = X509_REQ_get_pubkey(req);
  // The request must be signed with the private key that belongs to the public key inside it,
  // which proves that the sender holds that key.
  bool ok = pub && X509_REQ_verify(req, pub) == 1;
  FILE* f = std::fopen(caCertFile.c_str(), "r");
  X509* ca = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  f = std::fopen(caKeyFile.c_str(), "r");
  EVP_PKEY* caKey = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  std::string out;
  X509* x = X509_new();
  if (ok && ca && caKey && x) {
    // X.509 versions count from zero, so 2 means version 3, the one that may carry the extensions
    // added below.
    X509_set_version(x, 2);
    BIGNUM* bn = BN_new();
    // 64 random bits with the top bit forced to one, so the serial number is never zero and two
    // certificates practically never share one.
    BN_rand(bn, 64, 0, 0);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
    BN_free(bn);
    // Starting a minute in the past lets a peer whose clock runs slightly behind accept the new
    // certificate at once.
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    // The subject goes in unchanged, so its common name is what PeerCN reads when the client later
    // connects with this certificate, and what Login and UserOf look up among the users.
    X509_set_subject_name(x, X509_REQ_get_subject_name(req));
    X509_set_issuer_name(x, X509_get_subject_name(ca));
    X509_set_pubkey(x, pub);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The extension builder takes issuer and subject from this context, so it is set after both
    // names and the key are in place.
    X509V3_set_ctx(&ctx, ca, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_ext_key_usage, "clientAuth"},
                              std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                              std::pair{NID_key_usage, "critical,digitalSignature,keyEncipherment"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      if (ext) {
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
      }
    }
    // Signing comes last because the signature covers all the fields set above; a later change to
    // the certificate would break it.
    if (X509_sign(x, caKey, EVP_sha256()) > 0) {
      BIO* o = BIO_new(BIO_s_mem());
      PEM_write_bio_X509(o, x);
      char* data = nullptr;
      // The pointer leads into memory that the BIO owns, so the text is copied out before
      // BIO_free.
      long len = BIO_get_mem_data(o, &data);
      out.assign(data, static_cast<size_t>(len));
      BIO_free(o);
    }
  }
  // The OpenSSL free functions accept null, so this one exit serves success as well as a CA file
  // or key that did not load.
  X509_free(x);
  X509_free(ca);
  EVP_PKEY_free(caKey);
  EVP_PKEY_free(pub);
  X509_REQ_free(req);
  return out;
}

std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < len; ++i) {
    s += hex[md[i] >> 4];
    s += hex[md[i] & 15];
  }
  return s;
}

// Size, SHA-256 and the first 64 KiB of a body read in pieces.
struct StreamedBody {
  int64_t size = 0;
  std::string sha256, head;
  // Feeds each piece to the running digest and then drops it, apart from the head, so memory use
  // stays flat however large the body is.
  static StreamedBody Read(const httplib::ContentReader& reader) {
    StreamedBody b;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    reader([&](const char* data, size_t n) {
      EVP_DigestUpdate(ctx.get(), data, n);
      // The last piece is cut to the room left: with 65000 bytes kept and 1000 arriving, only 536
      // are added. The digest and the size still count the whole piece.
      if (b.head.size() < 65536) b.head.append(data, std::min(n, 65536 - b.head.size()));
      b.size += static_cast<int64_t>(n);
      // Returning false here would make httplib give up reading the body.
      return true;
    });
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    static const char* hex = "0123456789abcdef";
    for (unsigned i = 0; i < len; ++i) {
      b.sha256 += hex[md[i] >> 4];
      b.sha256 += hex[md[i] & 15];
    }
    return b;
  }
};

std::string Base64Decode(const std::string& in) {
  std::string out(in.size(), '\0');
  // EVP_DecodeBlock turns every four characters into three bytes and counts padding as zero bytes,
  // so the padding has to be taken off the length. For "YQ==" it reports 3, two "=" are counted,
  // and one byte, "a", remains. Input it rejects, such as a length that is no multiple of four,
  // gives an empty string.
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return "";
  size_t pad = 0;
  for (size_t i = in.size(); i > 0 && in[i - 1] == '='; --i) ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// The items of a JSON array text, found without building it; -1 when it is no array.
int64_t JsonArrayLength(const std::string& text) {
  // Counts the commas directly inside the outer array and adds one. In [1,{"a":[2,3]},"x,y"] the
  // comma between 2 and 3 sits at depth 3 and the one in "x,y" inside a string, so two commas
  // count and the result is 3. The items themselves are not checked; HostActions does the real
  // parsing later.
  size_t i = text.find_first_not_of(" \t\r\n");
  if (i == std::string::npos || text[i] != '[') return -1;
  int depth = 0;
  int64_t commas = 0;
  bool inString = false, any = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // Skips the escaped character, so that \" does not end the string and expose its commas and
      // brackets to the count.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == ']' || c == '}') {
      if (--depth == 0) {
        // Only white space may follow the closing bracket; a second value after it means the text
        // is not a single array.
        if (text.find_first_not_of(" \t\r\n", i + 1) != std::string::npos) return -1;
        // The flag tells [] from [5]: neither has a comma, but the first holds 0 items and the
        // second 1.
        return any ? commas + 1 : 0;
      }
      continue;
    }
    if (depth == 1 && c == ',') {
      ++commas;
      continue;
    }
    if (depth == 1) any = true;
    if (c == '"') inString = true;
    else if (c == '[' || c == '{') ++depth;
  }
  // The text ended before the outer bracket closed, as a truncated body does.
  return -1;
}

std::string Base64Encode(const std::string& in) {
  // Four characters for every three bytes begun, plus one for the terminating NUL that
  // EVP_EncodeBlock writes. The 10 bytes of "stub-final" need 16 + 1; the returned length leaves
  // out the NUL, and the resize below drops it.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The short name of the client a Negotiate header authenticates, checked with the
// service keytab; empty when it does not. `reply` gets the acceptor's final token.
std::string AcceptNegotiate(const std::string& keytab, const std::string& auth, std::string& reply) {
  // Cleared before the early returns, so a caller never sees a token from an earlier call.
  reply.clear();
  if (keytab.empty() || auth.rfind("Negotiate ", 0) != 0) return "";
  std::string token = Base64Decode(auth.substr(10));
  if (token.empty()) return "";
  OM_uint32 minor = 0;
  // The credential store names the keytab for this call alone, without touching the process
  // environment. It only points at the string, which must outlive the acquire call.
  gss_key_value_element_desc element{"keytab", keytab.c_str()};
  gss_key_value_set_desc store{1, &element};
  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
  if (GSS_ERROR(gss_acquire_cred_from(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, GSS_C_NO_OID_SET, GSS_C_ACCEPT,
                                      &store, &cred, nullptr, nullptr)))
    return "";
  gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
  gss_buffer_desc in{token.size(), token.data()}, out = GSS_C_EMPTY_BUFFER;
  gss_name_t client = GSS_C_NO_NAME;
  // The exchange has to finish in this one step: no context is kept between requests, so a result
  // that asks for another round counts as not authenticated.
  OM_uint32 major = gss_accept_sec_context(&minor, &ctx, cred, &in, GSS_C_NO_CHANNEL_BINDINGS, &client, nullptr,
                                           &out, nullptr, nullptr, nullptr);
  std::string name;
  if (major == GSS_S_COMPLETE) {
    reply.assign(static_cast<const char*>(out.value), out.length);
    gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
    if (!GSS_ERROR(gss_display_name(&minor, client, &text, nullptr)))
      name.assign(static_cast<const char*>(text.value), text.length);
    gss_release_buffer(&minor, &text);
  }
  // Released on success and failure alike, since GSS-API may hand out a token, a name or a context
  // even when the exchange did not complete.
  gss_release_buffer(&minor, &out);
  if (client != GSS_C_NO_NAME) gss_release_name(&minor, &client);
  if (ctx != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
  gss_release_cred(&minor, &cred);
  return name.substr(0, name.find('@'));
}

}  // namespace

// Header names are compared without regard to case, as HTTP requires, and the first match wins. An
// absent header and an empty one both give an empty string; HasHeader tells them apart.
std::string FakeMgmtRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

bool FakeMgmtRequest::HasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
  return false;
}

// State behind the server, shared by the httplib worker threads and the test's thread. The lock
// guards what changes while serving; pki, options, server, port and thread are set up by the
// constructor, before it returns.
struct FakeMgmtServer::Impl {
  TestPki pki;
  FakeMgmtOptions options;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  mutable std::mutex lock;
  std::map<std::string, FakeMgmtUser> users;
  std::map<std::string, std::string> tokens, sessions;  // -> user
  std::map<std::string, std::vector<FakeAnswer>> scripts;
  // How many scripted answers each path has used up; Script and /__fake/script set it back to
  // zero.
  std::map<std::string, size_t> next;
  struct ChallengeRule {
    std::string wwwAuthenticate, negotiateToken;
  };
  std::map<std::string, ChallengeRule> challenges;
  std::string keytab;
  // Safe as a member only because Handle holds the lock for a whole request and sets this anew
  // before Challenged and Login read it.
  std::string kerberosUser;  // of the request being handled
  FakeMgmtServer::NegotiateFinal negotiateFinal = FakeMgmtServer::NegotiateFinal::Token;
  Json globalConfig = Json::object();
  int64_t managedHosts = 0;
  std::string repoDir;
  std::vector<FakeMgmtRequest> log;
  // Address and port pairs, so several requests over one kept-alive connection count once.
  std::set<std::pair<std::string, int>> connections;
  std::vector<std::string> hostActionBodies;  // parsed when asked for
  std::vector<std::string> issuedSessions;
  std::vector<FakeMgmtUpload> uploads;
  std::vector<FakeMgmtMerge> merges;
  std::vector<Json> deletions;
  std::map<std::string, std::string> stripped, hostPackages;

  // The user a request authenticates as: session cookie, bearer token or certificate.
  std::string UserOf(const httplib::Request& req, const std::string& cn) {
    // A cookie or token that matches nothing falls through to the next kind of proof. Basic and
    // Negotiate credentials do not count here: they get a request past a challenge, but routes
    // that need a user still want one of these three.
    std::string cookie = req.get_header_value("Cookie");
    for (auto& [sid, user] : sessions)
      if (cookie.find("session=" + sid) != std::string::npos) return user;
    std::string auth = req.get_header_value("Authorization");
    if (auth.rfind("Bearer ", 0) == 0) {
      auto it = tokens.find(auth.substr(7));
      if (it != tokens.end()) return it->second;
    }
    // A verified certificate is not enough by itself; its common name must also be a user added to
    // the server.
    if (!cn.empty() && users.count(cn)) return cn;
    return "";
  }

  // True means the 401 has been written and the caller must stop. False means that the path has no
  // challenge or that the request met it.
  bool Challenged(const httplib::Request& req, httplib::Response& res) {
    auto it = challenges.find(req.path);
    if (it == challenges.end()) return false;
    std::string auth = req.get_header_value("Authorization");
    if (auth.rfind("Basic ", 0) == 0) {
      std::string pair = Base64Decode(auth.substr(6));
      // Split at the first colon, since a password may contain more of them: "bob:a:b" is user
      // "bob" with password "a:b".
      size_t colon = pair.find(':');
      if (colon != std::string::npos) {
        auto u = users.find(pair.substr(0, colon));
        if (u != users.end() && u->second.password == pair.substr(colon + 1)) return false;
      }
    }
    if (!it->second.negotiateToken.empty() && auth == "Negotiate " + it->second.negotiateToken) return false;
    // A principal accepted through the keytab passes here whatever its name; Login is what
    // compares it with the known users.
    if (!kerberosUser.empty()) return false;
    res.set_header("WWW-Authenticate", it->second.wwwAuthenticate);
    SendJson(res, 401, Answer(false, "Authentication required"));
    return true;
  }

  bool Scripted(const httplib::Request& req, httplib::Response& res) {
    auto it = scripts.find(req.path);
    if (it == scripts.end() || it->second.empty()) return false;
    // Answers are used in order and the last one repeats: with two scripted, four requests get
    // answers 0, 1, 1 and 1. The reference writes the advance back into the map.
    size_t& i = next[req.path];
    const FakeAnswer& a = it->second[std::min(i, it->second.size() - 1)];
    ++i;
    if (a.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(a.delayMs));
    res.status = a.status;
    for (const auto& [k, v] : a.headers) res.set_header(k, v);
    if (!a.redirectTo.empty()) {
      // A redirect whose status was left at 200 becomes a 302; another status, such as 307, is
      // kept.
      if (res.status == 200) res.status = 302;
      res.set_header("Location", a.redirectTo);
    }
    res.set_content(a.body, a.contentType);
    return true;
  }

  void Login(const httplib::Request& req, httplib::Response& res, const std::string& cn) {
    // Parsing without exceptions turns broken JSON into a discarded value, which is no object and
    // so ends in the 400 below.
    Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object()) return SendJson(res, 400, Answer(false, "Bad request"));
    std::string user = body.value(api::mUser, std::string());
    std::string method, auth = req.get_header_value("Authorization");
    bool otpValidated = false;
    auto rule = challenges.find(req.path);
    // The first matching branch below decides both the user and the reported method: stub
    // Negotiate token, Kerberos, bearer token, certificate, then password. A request that brings
    // several proofs is therefore reported under the earliest of them.
    bool negotiated = rule != challenges.end() && !rule->second.negotiateToken.empty() &&
                      auth == "Negotiate " + rule->second.negotiateToken;
    if (negotiated && users.count(user)) {
      method = "kerberos";
    } else if (!kerberosUser.empty() && kerberosUser == user.substr(0, user.find('@')) &&
               users.count(kerberosUser)) {
      // The body may name the user with a realm; only the part before "@" was compared, and the
      // session is stored under the short name.
      user = kerberosUser;
      method = "kerberos";
    } else if (auth.rfind("Bearer ", 0) == 0 && tokens.count(auth.substr(7))) {
      // The token's owner replaces whatever user name the body carried.
      user = tokens[auth.substr(7)];
      method = "token";
    } else if (!cn.empty() && users.count(cn) && (options.requireClientCertificate || !body.contains(api::mPassword))) {
      // Unless certificates are required, one counts only when the body has no password, so a
      // client that offers both is logged on by password.
      user = cn;
      method = "x509";
    } else if (!options.requireClientCertificate && users.count(user) && body.contains(api::mPassword) &&
               body[api::mPassword] == users[user].password) {
      const std::string& otp = users[user].otpCode;
      if (!otp.empty()) {
        // Not 401: the password was right, and sending it again would not mend a missing code.
        if (body.value(api::mOtpCode, std::string()) != otp)
          return SendJson(res, 403, Answer(false, "Bad or missing TOTP code"));
        otpValidated = true;
      }
      method = "password";
    }
    if (method.empty()) return SendJson(res, 401, Answer(false, "Bad user or password"));
    const FakeMgmtUser& u = users[user];
    std::string sid = RandomHex(16);
    sessions[sid] = user;
    // Kept apart from the sessions map so that IssuedSessions still lists an id after log-out has
    // erased it.
    issuedSessions.push_back(sid);
    Json result = Json::object();
    result[api::mAuthResult] = Json{{api::mAuthUser, user},
                                    {api::mAuthMethod, method},
                                    {api::mAuthOtpValidated, otpValidated},
                                    {api::mRoles, u.roles}};
    // Must stay equal to the ping answer and to ServerUuid() in the header, so that a client sees
    // one and the same server everywhere.
    result[api::mServerUuid] = "6f0e0a10-0000-4000-8000-00000000fa4e";
    result[api::mEdition] = "enterprise";
    result[api::mUserAcls] = u.acls;
    // The new token goes into the same map AddToken fills, so it works as a bearer token on later
    // requests and for another log-on.
    if (body.value(api::mGetToken, false)) {
      std::string token = "tok-" + RandomHex(16);
      tokens[token] = user;
      result[api::mToken] = token;
    }
    if (body.contains(api::mClientCsr) && body[api::mClientCsr].is_string())
      result[api::mClientCertificate] = SignCsr(body[api::mClientCsr].get<std::string>(), pki.caCert, pki.caKey);
    // UserOf and log-out search the Cookie header for exactly this "session=" form, so the name
    // has to change in all three places together.
    res.set_header("Set-Cookie", "session=" + sid + "; Path=/; Secure; HttpOnly");
    SendJson(res, 200, Answer(true, "Authenticated", result));
  }

  // `streamed`: the body was not kept (req.body holds it only when it fits in 64 KiB).
  void Handle(const httplib::Request& req, httplib::Response& res, const StreamedBody* streamed = nullptr) {
    // Held to the end, so requests are handled one at a time and the log order is the order of
    // handling.
    std::lock_guard<std::mutex> g(lock);
    std::string cn = PeerCN(req);
    FakeMgmtRequest entry;
    entry.method = req.method;
    entry.path = req.path;
    entry.target = req.target;
    entry.bodySize = streamed ? streamed->size : static_cast<int64_t>(req.body.size());
    // A larger body is logged by size and hash only, which keeps the log small when a test uploads
    // big files.
    if (req.body.size() <= 65536) entry.body = req.body;
    entry.bodySha256 = streamed ? streamed->sha256 : Sha256Hex(req.body);
    for (const auto& [k, v] : req.headers) entry.headers.emplace_back(k, v);
    entry.clientCertificateCN = cn;
    entry.remotePort = req.remote_port;
    // Recorded before the control paths below, so a connection used only to read /__fake/log
    // counts as well.
    connections.insert({req.remote_addr, req.remote_port});

    // The two control paths return before the request is logged, so a test that steers the server
    // over HTTP does not find its own calls in the log.
    if (req.path == "/__fake/log") {
      Json out = Json::array();
      for (const auto& e : log) {
        Json h = Json::object();
        for (const auto& [k, v] : e.headers) h[k] = v;
        out.push_back(Json{{"method", e.method}, {"path", e.path}, {"target", e.target}, {"headers", h},
                           {"body", e.body}, {"client_cn", e.clientCertificateCN}, {"remote_port", e.remotePort}});
      }
      return SendJson(res, 200, Json{{"requests", out}, {"connections", connections.size()}});
    }
    if (req.path == "/__fake/script") {
      Json s = Json::parse(req.body, nullptr, false);
      if (!s.is_object() || !s.contains("path")) return SendJson(res, 400, Answer(false, "path missing"));
      FakeAnswer a;
      a.status = s.value("status", 200);
      a.body = s.value("body", std::string());
      a.contentType = s.value("content_type", std::string("application/json"));
      if (s.contains("headers") && s["headers"].is_object())
        for (auto it = s["headers"].begin(); it != s["headers"].end(); ++it)
          a.headers.emplace_back(it.key(), it.value().get<std::string>());
      a.redirectTo = s.value("redirect_to", std::string());
      std::string path = s["path"].get<std::string>();
      // One answer replaces the whole script of the path, and since the last answer repeats, it
      // holds until the path is scripted again or cleared.
      scripts[path] = {a};
      next[path] = 0;
      return SendJson(res, 200, Answer(true, "scripted"));
    }
    // Logged before any check, so refused, challenged and scripted requests show up too.
    log.push_back(entry);
    std::string auth = req.get_header_value("Authorization"), reply;
    kerberosUser = AcceptNegotiate(keytab, auth, reply);
    // The stub token stands for a finished exchange without a Kerberos setup, so it gets a fixed
    // final token in place of the acceptor's.
    if (auto rule = challenges.find(req.path); rule != challenges.end() && !rule->second.negotiateToken.empty() &&
                                               auth == "Negotiate " + rule->second.negotiateToken)
      reply = "stub-final";
    // Mutual authentication: the server proves itself with the acceptor's last token.
    if (!reply.empty() && negotiateFinal != FakeMgmtServer::NegotiateFinal::Missing)
      res.set_header("WWW-Authenticate",
                     "Negotiate " + Base64Encode(negotiateFinal == FakeMgmtServer::NegotiateFinal::Token
                                                     ? reply
                                                     : std::string("\x05\x04\x00\xffnot-a-token", 15)));

    // The order matters: a path with both a challenge and a script must be authenticated first,
    // and a scripted answer needs no logged-on user because UserOf is consulted only further down.
    if (Challenged(req, res)) return;
    if (Scripted(req, res)) return;

    // Drops the leading slash, because the api constants are written without one.
    std::string p = req.path.substr(1);
    if (p == api::kPing) {
      Json r = Json{{api::mUuid, "6f0e0a10-0000-4000-8000-00000000fa4e"}};
      if (req.get_param_value(api::qWithVersion) == "1") r[api::mVersion] = "2.6.0";
      return SendJson(res, 200, Answer(true, "", r));
    }
    if (p == api::kLogin && req.method == "POST") return Login(req, res, cn);
    if (p.rfind(std::string(api::kRepository) + "/", 0) == 0 && !repoDir.empty()) {
      std::string rel = p.substr(std::string(api::kRepository).size() + 1);
      // Refused before the file is opened, so a request cannot climb out of the repository
      // directory.
      if (rel.find("..") != std::string::npos) return SendJson(res, 403, Answer(false, "forbidden"));
      std::ifstream f(repoDir + "/" + rel, std::ios::binary);
      if (!f) return SendJson(res, 404, Answer(false, "not found"));
      // The status is left unset so that httplib chooses it, which lets a Range request get a
      // partial answer.
      res.set_content(ReadAll(repoDir + "/" + rel), "application/octet-stream");
      return;
    }
    // Remaining __fake paths, such as the upload sink, end here with an empty answer; by now the
    // request has been logged with its size and hash.
    if (p == api::kPing || p.rfind("__fake", 0) == 0) return;
    std::string hostPrefix = api::kHostPackages;
    if (p.rfind(hostPrefix, 0) == 0) {
      // The raw target keeps the encoding: one segment, as the client sent it.
      std::string raw = req.target.substr(1 + hostPrefix.size());
      raw = raw.substr(0, raw.find('?'));
      // The suffix goes only when something remains before it. For a target part "a%2Fb.zarn?x=1"
      // the query is cut first, then ".zarn", and decoding the rest once gives the key "a/b".
      if (raw.size() > 5 && raw.compare(raw.size() - 5, 5, ".zarn") == 0) raw.resize(raw.size() - 5);
      std::string uuid = httplib::detail::decode_url(raw, false);
      auto it = hostPackages.find(uuid);
      if (it == hostPackages.end()) return SendJson(res, 404, Answer(false, "No host package"));
      res.set_content(it->second, "application/octet-stream");
      return;
    }

    // Every route below needs a known user; those above answer without one.
    std::string user = UserOf(req, cn);
    if (user.empty()) return SendJson(res, 401, Answer(false, "Authentication required"));
    if (p == api::kLogout) {
      std::string cookie = req.get_header_value("Cookie");
      // Only sessions named in the cookie end; tokens and certificates go on working. Erasing
      // returns the next iterator, so the loop stays valid.
      for (auto it = sessions.begin(); it != sessions.end();)
        it = cookie.find("session=" + it->first) != std::string::npos ? sessions.erase(it) : std::next(it);
      return SendJson(res, 200, Answer(true, "Logged out"));
    }
    if (p == api::kGetTempClientCert) {
      Json body = Json::parse(req.body, nullptr, false);
      std::string csr = body.is_object() ? body.value(api::mClientCsr, std::string()) : "";
      std::string pem = SignCsr(csr, pki.caCert, pki.caKey);
      if (pem.empty()) return SendJson(res, 400, Answer(false, "Bad certificate request"));
      return SendJson(res, 200, Answer(true, "", Json{{api::mClientCertificate, pem}}));
    }
    if (p == api::kGlobalConfig) return SendJson(res, 200, Answer(true, "", globalConfig));
    if (p == api::kCurrentUserAcls) return SendJson(res, 200, Answer(true, "", users[user].acls));
    if (p == api::kUserAcls) {
      auto it = users.find(req.get_param_value(api::qUsername));
      if (it == users.end()) return SendJson(res, 404, Answer(false, "Unknown user"));
      return SendJson(res, 200, Answer(true, "", it->second.acls));
    }
    if (p == api::kManagedHostsCount) return SendJson(res, 200, Answer(true, "", managedHosts));
    // This and the other routes that ask for POST let a different method fall through to the 404
    // at the end.
    if (p == api::kTriggerHostAction && req.method == "POST") {
      // Counted, not parsed: the server answers at once, as a real one queues the actions.
      int64_t count = JsonArrayLength(req.body);
      if (count < 0) return SendJson(res, 400, Answer(false, "Bad actions"));
      hostActionBodies.push_back(req.body);
      return SendJson(res, 200, Answer(true, "Triggered " + std::to_string(count) + " actions", count));
    }
    if (p == api::kUploadPackages && req.method == "POST") {
      Json done = Json::array();
      if (req.is_multipart_form_data()) {
        // httplib keeps the parts in a multimap keyed by part name, so uploads are recorded in
        // name order, which need not be the order sent.
        for (const auto& [name, file] : req.files) {
          uploads.push_back({p, file.filename, name, static_cast<int64_t>(file.content.size()), Sha256Hex(file.content)});
          done.push_back(Json{{"filename", file.filename}});
        }
      } else {
        std::string name = req.get_param_value("filenames");
        // Recorded before the size check, so Uploads also lists one that is then refused. A
        // missing filesize counts as a mismatch.
        uploads.push_back({p, name, "", static_cast<int64_t>(req.body.size()), Sha256Hex(req.body)});
        if (req.get_param_value("filesize") != std::to_string(req.body.size()))
          return SendJson(res, 400, Answer(false, "Size mismatch"));
        done.push_back(Json{{"filename", name}});
      }
      return SendJson(res, 200, Answer(true, std::to_string(done.size()) + " package(s) uploaded",
                                       Json{{"done", done}, {"errors", Json::array()}}));
    }
    if (p == api::kUploadFile && req.method == "POST") {
      // Taken from the log entry because this body may have been streamed, in which case req.body
      // is empty above 64 KiB and hashing it here would give the wrong digest.
      std::string sha = entry.bodySha256;
      uploads.push_back({p, req.get_param_value("filename"), "", entry.bodySize, sha});
      // A plain text comparison, so the client must send the digest in lowercase hex.
      if (req.get_param_value("hash") != sha) return SendJson(res, 400, Answer(false, "Hash mismatch"));
      return SendJson(res, 200, Answer(true, "File uploaded", sha));
    }
    if (p == api::kMergeStrippedPackage && req.method == "POST") {
      merges.push_back({req.get_param_value("old_package_uuid"), req.get_param_value("filename"), req.body});
      return SendJson(res, 200, Answer(true, "Package merged", Json{{"filename", req.get_param_value("filename")}}));
    }
    if ((p == api::kPackagesDelete || p == api::kPackagesDeleteByUuid) && req.method == "POST") {
      Json body = Json::parse(req.body, nullptr, false);
      if (body.is_discarded()) return SendJson(res, 400, Answer(false, "Bad request"));
      deletions.push_back(body);
      return SendJson(res, 200, Answer(true, "Packages deleted"));
    }
    if (p == api::kGetStrippedPackage) {
      auto it = stripped.find(req.get_param_value("package_uuid"));
      if (it == stripped.end()) return SendJson(res, 404, Answer(false, "No such package"));
      res.set_content(it->second, "application/zip");
      return;
    }
    SendJson(res, 404, Answer(false, "Unknown path " + req.path));
  }
};

// The order is fixed: TLS setup, routes, bind, then the listening thread. A failure before the
// thread starts throws and leaves nothing running.
FakeMgmtServer::FakeMgmtServer(const TestPki& pki, FakeMgmtOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->pki = pki;
  impl_->options = options;
  if (options.plainHttp) {
    impl_->server = std::make_unique<httplib::Server>();
  } else {
    bool required = options.requireClientCertificate;
    std::string moreCas = options.clientCaFile;
    // Paths and flags are captured by value. Returning false makes the server invalid, which the
    // is_valid check below turns into an exception.
    impl_->server = std::make_unique<httplib::SSLServer>([pki, required, moreCas](SSL_CTX& ctx) {
      if (SSL_CTX_use_certificate_chain_file(&ctx, pki.serverCert.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(&ctx, pki.serverKey.c_str(), SSL_FILETYPE_PEM) != 1 ||
          SSL_CTX_load_verify_locations(&ctx, pki.caCert.c_str(), nullptr) != 1)
        return false;
      // The second call adds to the trust store instead of replacing it, so client certificates
      // from either source verify.
      if (!moreCas.empty() && SSL_CTX_load_verify_locations(&ctx, moreCas.c_str(), nullptr) != 1) return false;
      // These names are sent to the client as the accepted issuers. Only the PKI's own CA is
      // listed, though certificates from the extra bundle verify too. The context takes ownership
      // of the list.
      SSL_CTX_set_client_CA_list(&ctx, SSL_load_client_CA_file(pki.caCert.c_str()));
      // Asked always, required only in client-certificate mode.
      SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | (required ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0), nullptr);
      return true;
    });
  }
  if (!impl_->server->is_valid()) throw std::runtime_error("fake management server: bad TLS material");
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->Handle(req, res); };
  // httplib passes HEAD requests to the GET handlers as well, so this route serves both.
  impl_->server->Get(".*", handler);
  // Big bodies are hashed as they arrive, never held whole.
  impl_->server->Post("/api/v3/upload_file|/__fake/sink",
                      [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                        // The body is read before Handle takes the lock, so a slow upload does not
                        // hold up other requests.
                        StreamedBody body = StreamedBody::Read(reader);
                        httplib::Request copy = req;
                        // The head is the whole body only up to 65536 bytes; beyond that req.body
                        // stays empty, and Handle relies on the streamed size and hash.
                        if (body.size <= 65536) copy.body = body.head;
                        impl_->Handle(copy, res, &body);
                      });
  impl_->server->Post(".*", handler);
  impl_->server->Put(".*", handler);
  impl_->server->Delete(".*", handler);
  // With a low limit the server would close busy connections itself, and ConnectionCount would
  // rise although the client reuses them.
  impl_->server->set_keep_alive_max_count(100000);
  impl_->server->set_keep_alive_timeout(60);
  impl_->server->set_tcp_nodelay(true);
  // Binding happens here, not in the thread, so the port the system picked is known to Port and
  // Url as soon as the constructor returns.
  impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("fake management server: cannot bind");
  // The loop that follows waits until the server runs, so a test can connect right after
  // construction and the destructor's stop() meets a running server.
  impl_->thread = std::thread([this] { impl_->server->listen_after_bind(); });
  while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeMgmtServer::~FakeMgmtServer() {
  // Stopping makes the listening call return so that the join can finish. Both must happen before
  // Impl is destroyed, because the handlers still use it.
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int FakeMgmtServer::Port() const { return impl_->port; }

std::string FakeMgmtServer::Url() const {
  return std::string(impl_->options.plainHttp ? "http" : "https") + "://127.0.0.1:" + std::to_string(impl_->port);
}

void FakeMgmtServer::AddUser(const std::string& name, FakeMgmtUser user) {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->users[name] = std::move(user);
}

void FakeMgmtServer::AddToken(const std::string& token, const std::string& user) {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->tokens[token] = user;
}

void FakeMgmtServer::SetGlobalConfig(nlohmann::ordered_json config) {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->globalConfig = std::move(config);
}

void FakeMgmtServer::SetManagedHostsCount(int64_t count) {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->managedHosts = count;
}

// Replaces the earlier answers and starts again at the first. An empty list counts as no script,
// so the built-in routes answer.
void FakeMgmtServer::Script(const std::string& path, std::vector<FakeAnswer> answers) {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->scripts[path] = std::move(answers);
  impl_->next[path] = 0;
}

void FakeMgmtServer::ClearScript(const std::string& path) {
  std::lock_guard<std::mutex> g(impl_->lock);
  // The path's counter may stay behind, since setting a new script resets it.
  impl_->scripts.erase(path);
}

void FakeMgmtServer::Challenge(const std::string& path, const std::string& wwwAuthenticate,
                               const std::string& negotiateToken) {
  std::lock_guard<std::mutex> g(impl_->lock);
  // A later call for the same path replaces the rule. With an empty negotiateToken no stub token
  // is accepted, because both places that compare it first check that it is not empty.
  impl_->challenges[path] = {wwwAuthenticate, negotiateToken};
}

void FakeMgmtServer::SetNegotiateFinal(NegotiateFinal final) {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->negotiateFinal = final;
}

void FakeMgmtServer::AcceptKerberos(const std::string& keytab) {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->keytab = keytab;
}

void FakeMgmtServer::ServeRepository(const std::string& dir) {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->repoDir = dir;
}

std::vector<FakeMgmtRequest> FakeMgmtServer::Log() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->log;
}

void FakeMgmtServer::ClearLog() {
  std::lock_guard<std::mutex> g(impl_->lock);
  // Uploads, merges, deletions, host actions and sessions are kept. A connection still open counts
  // again with its next request.
  impl_->log.clear();
  impl_->connections.clear();
}

int FakeMgmtServer::ConnectionCount() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return static_cast<int>(impl_->connections.size());
}

std::vector<nlohmann::ordered_json> FakeMgmtServer::HostActions() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  std::vector<Json> actions;
  // Joins the stored bodies into one list: [a,b] followed by [c] gives three actions. A body that
  // does not parse to an array is left out, although the count sent back at the time came from
  // JsonArrayLength.
  for (const auto& body : impl_->hostActionBodies) {
    Json parsed = Json::parse(body, nullptr, false);
    if (parsed.is_array())
      for (auto& a : parsed) actions.push_back(std::move(a));
  }
  return actions;
}

std::vector<std::string> FakeMgmtServer::IssuedSessions() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->issuedSessions;
}

}  // namespace zarn::fakes

namespace zarn::fakes {

std::vector<FakeMgmtUpload> FakeMgmtServer::Uploads() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->uploads;
}

std::vector<FakeMgmtMerge> FakeMgmtServer::Merges() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->merges;
}

std::vector<nlohmann::ordered_json> FakeMgmtServer::Deletions() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->deletions;
}

void FakeMgmtServer::SetStrippedPackage(const std::string& uuid, std::string archive) {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->stripped[uuid] = std::move(archive);
}

void FakeMgmtServer::SetHostPackage(const std::string& uuid, std::string archive) {
  std::lock_guard<std::mutex> g(impl_->lock);
  // The key is the decoded id, without the ".zarn" suffix and without percent escapes, since that
  // is what the route looks up.
  impl_->hostPackages[uuid] = std::move(archive);
}

}  // namespace zarn::fakes
