// libldap behind ILdapConnection. OpenSSL reads the peer certificate that
// libldap hands over (its own TLS library may be another).
#include <ldap.h>
#include <openssl/bio.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sasl/sasl.h>

#include <cstring>
#include <sstream>

#include "pyldap/ldap_connection.h"

namespace zarn::ldap {
namespace {

// Client-side failures of libldap are negative; they read as the classic 81-97.
int Code(int rc) { return rc < 0 ? 80 - rc : rc; }

// Copies the text out of a memory BIO and frees the BIO. The characters belong to the BIO, so the
// copy has to come before BIO_free; a BIO with nothing in it gives an empty string.
std::string Bio(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data ? data : "", n > 0 ? static_cast<size_t>(n) : 0);
  BIO_free(bio);
  return out;
}

// RFC 2253 order is the reverse of the encoded one, so the common name usually comes first in the
// text.
std::string NameText(X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
  return Bio(bio);
}

// Builds the null-terminated pointer arrays that ldap_add_ext and ldap_modify_ext take. Values are
// not copied: the bervals point into the caller's strings, which must stay unchanged until the
// request has been encoded.
struct TMods {
  std::vector<LDAPMod> mods;
  std::vector<std::vector<berval>> values;
  std::vector<std::vector<berval*>> ptrs;
  std::vector<LDAPMod*> list;
  std::vector<std::string> names;

  explicit TMods(const std::vector<TLdapModification>& in, bool forAdd) {
    // The outer vectors get their final size first, because the pointers stored further down lead
    // into their elements and a later growth would move them.
    mods.resize(in.size());
    values.resize(in.size());
    ptrs.resize(in.size());
    // Without the reserve, a growing vector would move its strings; a short string keeps its
    // characters inside the object, so the mod_type pointers already stored would dangle.
    names.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
      names.push_back(in[i].name);
      for (const auto& v : in[i].values)
        values[i].push_back(berval{static_cast<ber_len_t>(v.size()), const_cast<char*>(v.data())});
      // Addresses are taken only after the last push_back into values[i], which could have moved
      // the bervals. An empty value list leaves just the closing null, and LDAP reads a delete
      // without values as removing the whole attribute.
      for (auto& bv : values[i]) ptrs[i].push_back(&bv);
      ptrs[i].push_back(nullptr);
      // An add request overrides the given op. Otherwise 1 is delete, 2 is replace and the rest is
      // add: op 2 gives LDAP_MOD_REPLACE when forAdd is false and LDAP_MOD_ADD when it is true.
      const int op = forAdd ? LDAP_MOD_ADD : in[i].op == 1 ? LDAP_MOD_DELETE : in[i].op == 2 ? LDAP_MOD_REPLACE : LDAP_MOD_ADD;
      // With LDAP_MOD_BVALUES libldap takes the values by length from mod_bvalues, so binary
      // values with zero bytes arrive whole.
      mods[i].mod_op = op | LDAP_MOD_BVALUES;
      mods[i].mod_type = const_cast<char*>(names[i].c_str());
      mods[i].mod_bvalues = ptrs[i].data();
    }
    for (auto& m : mods) list.push_back(&m);
    list.push_back(nullptr);
  }
};

// Holds one libldap handle, which is null before Open, after Close and after a failed Open. Most
// requests are sent by an asynchronous call and pass its return code and message id to Finish,
// which waits and parses; the synchronous binds and StartTLS report through Done. SearchEach and
// PasswordModify run their own wait, since they need more from the messages than a result code.
class TLdapConnection : public ILdapConnection {
 public:
  ~TLdapConnection() override { Close(); }

  // The steps depend on their order: handle, plain options, TLS options, TLS context, connect,
  // then the checks on the peer. Each failing return has closed the handle and left the reason in
  // both out.lastError and res.
  bool Open(const std::string& uri, bool startTls, const TLdapTlsOptions& tls, int timeoutMs,
            TNetTlsContext& out, TLdapOpResult& res) override {
    Close();
    res = {};
    out.enabled = false;
    out.lastError.clear();
    // This parses the URI and makes the handle; no connection is opened until the connect or
    // StartTLS call below.
    int rc = ldap_initialize(&ld_, uri.c_str());
    if (rc != LDAP_SUCCESS) return Fail(rc, out, res);
    const int v3 = LDAP_VERSION3;
    ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &v3);
    // Referrals are listed, never followed: they may name any host.
    ldap_set_option(ld_, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    // 2500 ms becomes 2 seconds and 500000 microseconds.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ldap_set_option(ld_, LDAP_OPT_NETWORK_TIMEOUT, &tv);
    ldap_set_option(ld_, LDAP_OPT_TIMEOUT, &tv);
    timeout_ = tv;
    // DEMAND makes the handshake itself fail on a certificate that does not verify; NEVER lets it
    // go on.
    const int reqCert = tls.ignoreCertificateErrors ? LDAP_OPT_X_TLS_NEVER : LDAP_OPT_X_TLS_DEMAND;
    ldap_set_option(ld_, LDAP_OPT_X_TLS_REQUIRE_CERT, &reqCert);
    if (!tls.caFile.empty()) ldap_set_option(ld_, LDAP_OPT_X_TLS_CACERTFILE, tls.caFile.c_str());
    if (!tls.certFile.empty()) ldap_set_option(ld_, LDAP_OPT_X_TLS_CERTFILE, tls.certFile.c_str());
    if (!tls.keyFile.empty()) ldap_set_option(ld_, LDAP_OPT_X_TLS_KEYFILE, tls.keyFile.c_str());
    const int minProto = tls.allowDeprecatedTls ? LDAP_OPT_X_TLS_PROTOCOL_TLS1_0 : LDAP_OPT_X_TLS_PROTOCOL_TLS1_2;
    ldap_set_option(ld_, LDAP_OPT_X_TLS_PROTOCOL_MIN, &minProto);
    if (!tls.cipherList.empty()) ldap_set_option(ld_, LDAP_OPT_X_TLS_CIPHER_SUITE, tls.cipherList.c_str());
    // A context of this handle's own, from the options above only.
    const int server = 0;
    // Has to follow the TLS options and precede the handshake, because the context is built from
    // what is set at this moment. The value 0 asks for a client context.
    rc = ldap_set_option(ld_, LDAP_OPT_X_TLS_NEWCTX, &server);
    // LDAP_OPT_ERROR and LDAP_SERVER_DOWN are both -1, so a bad TLS option would read as a lost
    // server. As LDAP_PARAM_ERROR (-9) it is reported as 89.
    if (rc != LDAP_OPT_SUCCESS) return Fail(rc == LDAP_OPT_ERROR ? LDAP_PARAM_ERROR : rc, out, res);
    const bool wantsTls = startTls || uri.rfind("ldaps://", 0) == 0;
    // libldap would otherwise connect with the first request. Both calls force it now, so that
    // connection and handshake errors surface in Open; ldap_start_tls_s opens the connection
    // itself in order to send its request.
    rc = startTls ? ldap_start_tls_s(ld_, nullptr, nullptr) : ldap_connect(ld_);
    if (rc != LDAP_SUCCESS) {
      Fail(rc, out, res);
      // libldap names no reason for a refused certificate: find it ourselves.
      if (wantsTls && !tls.ignoreCertificateErrors) {
        // The probe runs with ignoreCertificateErrors set, so its own Open cannot enter this
        // branch again. A reason found here replaces the message, while res.code keeps libldap's
        // code.
        const std::string why = CertificateProblem(uri, startTls, tls, timeoutMs);
        if (!why.empty()) out.lastError = res.message = why;
      }
      return false;
    }
    // Read ahead: an entry then costs no read and poll of its own.
    Sockbuf* sb = nullptr;
    if (ldap_get_option(ld_, LDAP_OPT_SOCKBUF, &sb) == LDAP_OPT_SUCCESS && sb)
      ber_sockbuf_add_io(sb, &ber_sockbuf_io_readahead, LBER_SBIOD_LEVEL_PROVIDER, nullptr);
    if (TlsActive()) {
      out.enabled = true;
      // Read before the name check, so that the caller can see whose certificate was refused.
      ReadPeer(tls, out);
      // The list is checked even when ignoreCertificateErrors is set, since it does not depend on
      // libldap's own verification.
      if (!tls.hostNamesCsv.empty() && !HostAllowed(tls.hostNamesCsv)) {
        out.enabled = false;
        out.lastError = "certificate does not match any of " + tls.hostNamesCsv;
        // The number Code gives for LDAP_CONNECT_ERROR: -11 becomes 80 + 11 = 91.
        res.code = 91;
        res.message = out.lastError;
        Close();
        return false;
      }
    }
    return true;
  }

  // Answers from local state and sends nothing, so a cut that no request has run into yet still
  // reads as open. lost_ is needed because the descriptor alone stays valid after the server has
  // gone.
  bool IsOpen() override {
    if (!ld_ || lost_) return false;
    ber_socket_t fd = -1;
    return ldap_get_option(ld_, LDAP_OPT_DESC, &fd) == LDAP_OPT_SUCCESS && fd >= 0;
  }

  bool TlsActive() override { return ld_ && ldap_tls_inplace(ld_); }

  bool SimpleBind(const std::string& dn, const std::string& password, TLdapOpResult& res) override {
    // The berval borrows the caller's characters; the cast is there because the struct has no
    // const pointer, not because libldap writes to it.
    berval cred{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
    int id = 0;
    int rc = ldap_sasl_bind(ld_, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, &id);
    return Finish(rc, id, res);
  }

  // Upgrades the open connection with the TLS context built in Open, so the certificate options
  // given there apply here.
  bool StartTls(TLdapOpResult& res) override {
    res = {};
    if (!ld_) return NotOpen(res);
    return Done(ldap_start_tls_s(ld_, nullptr, nullptr), res);
  }

  // Binds with the Kerberos credentials of the process. On success principal is the name libldap
  // reports for the bind, or empty when it reports none.
  bool GssapiBind(bool channelBinding, std::string& principal, TLdapOpResult& res) override {
    res = {};
    principal.clear();
    if (!ld_) return NotOpen(res);
    // The endpoint binding is derived from the server's certificate and so needs TLS; on a plain
    // connection the request for it is dropped. The option is set on each bind, so an earlier
    // choice does not linger on the handle.
    const int binding =
        channelBinding && TlsActive() ? LDAP_OPT_X_SASL_CBINDING_TLS_ENDPOINT : LDAP_OPT_X_SASL_CBINDING_NONE;
    ldap_set_option(ld_, LDAP_OPT_X_SASL_CBINDING, &binding);
    // The callback leaves the prompts unanswered, because GSSAPI takes the identity from the
    // credential cache.
    const int rc = ldap_sasl_interactive_bind_s(ld_, nullptr, "GSSAPI", nullptr, nullptr, LDAP_SASL_QUIET,
                                                [](LDAP*, unsigned, void*, void*) { return LDAP_SUCCESS; }, nullptr);
    if (!Done(rc, res)) return false;
    char* name = nullptr;
    if (ldap_get_option(ld_, LDAP_OPT_X_SASL_USERNAME, &name) == LDAP_OPT_SUCCESS && name) {
      principal = name;
      ldap_memfree(name);
    }
    return true;
  }

  bool SaslBind(const std::string& mechanism, const std::string& authcId, const std::string& password,
                const std::string& authzId, std::string& user, TLdapOpResult& res) override {
    res = {};
    user.clear();
    if (!ld_) return NotOpen(res);
    // The target's name as given: no reverse look-up picks the service principal.
    ldap_set_option(ld_, LDAP_OPT_X_SASL_NOCANON, LDAP_OPT_ON);
    // Holds references to the arguments. That is enough because the bind is synchronous and
    // Interact runs before it returns.
    TSaslAnswers answers{authcId, password, authzId};
    const int rc = ldap_sasl_interactive_bind_s(ld_, nullptr, mechanism.c_str(), nullptr, nullptr, LDAP_SASL_QUIET,
                                                &TLdapConnection::Interact, &answers);
    // Success skips Done, which would put a text into res.message even for code 0.
    if (rc != LDAP_SUCCESS) return Done(rc, res);
    char* name = nullptr;
    if (ldap_get_option(ld_, LDAP_OPT_X_SASL_USERNAME, &name) == LDAP_OPT_SUCCESS && name) {
      user = name;
      ldap_memfree(name);
    }
    return true;
  }

  // Zero stands for no security layer as well as for no handle or no answer from libldap.
  int SaslSsf() override {
    ber_len_t ssf = 0;
    if (!ld_ || ldap_get_option(ld_, LDAP_OPT_X_SASL_SSF, &ssf) != LDAP_OPT_SUCCESS) return 0;
    return static_cast<int>(ssf);
  }

  // Runs one page of a search and hands entries to the sink as they arrive. The caller passes
  // cookieOut back in req.cookie for the next page; an empty cookieOut after success means there
  // is none. Referrals, from reference messages and from the final result, gather in
  // res.referrals.
  bool SearchEach(const TLdapSearchRequest& req, ILdapEntrySink& sink, std::string& cookieOut,
                  TLdapOpResult& res) override {
    res = {};
    cookieOut.clear();
    if (!ld_) return NotOpen(res);
    std::vector<char*> attrs;
    for (const auto& a : req.attributes) attrs.push_back(const_cast<char*>(a.c_str()));
    attrs.push_back(nullptr);
    // SD flags (owner, group, DACL): 30 03 02 01 07, not critical.
    char sdValue[] = {0x30, 0x03, 0x02, 0x01, static_cast<char>(req.sdFlags)};
    // Criticality 0 lets a server that does not know the control ignore it instead of refusing the
    // search. An sdFlags of 7 is owner 1 + group 2 + DACL 4.
    LDAPControl sd{const_cast<char*>("1.2.840.113556.1.4.801"), {sizeof sdValue, sdValue}, 0};
    std::vector<LDAPControl*> controls = {&sd};
    LDAPControl* page = nullptr;
    // The first page goes out without a cookie, later ones with the server's own. Page size 0
    // sends no paging control.
    if (req.pageSize > 0) {
      berval cookie{static_cast<ber_len_t>(req.cookie.size()), const_cast<char*>(req.cookie.data())};
      if (ldap_create_page_control(ld_, req.pageSize, req.cookie.empty() ? nullptr : &cookie, 0, &page) ==
          LDAP_SUCCESS)
        controls.push_back(page);
    }
    controls.push_back(nullptr);
    // ldap_search_ext has no parameter for alias handling, so it is set on the handle before each
    // search.
    const int deref = req.deref;
    ldap_set_option(ld_, LDAP_OPT_DEREF, &deref);
    int id = 0;
    timeval limit = timeout_;
    // A null filter makes libldap ask for objectClass=*, and a null attribute list asks for all
    // user attributes. limit also travels to the server as its time limit.
    int rc = ldap_search_ext(ld_, req.base.c_str(), req.scope, req.filter.empty() ? nullptr : req.filter.c_str(),
                             req.attributes.empty() ? nullptr : attrs.data(), req.typesOnly ? 1 : 0,
                             controls.data(), nullptr, &limit, req.sizeLimit, &id);
    // The request has been encoded by now, so the control is no longer needed, whether or not the
    // send worked.
    if (page) ldap_control_free(page);
    if (rc != LDAP_SUCCESS) return Done(rc, res);
    lastId_ = id;
    for (;;) {
      LDAPMessage* msg = nullptr;
      // A fresh copy each round: the limit applies to the wait for one message, so a long search
      // may outlast timeout_ as long as messages keep coming.
      timeval wait = timeout_;
      rc = ldap_result(ld_, id, LDAP_MSG_ONE, &wait, &msg);
      if (rc == 0) {
        // Tells the server to stop and libldap to discard late answers to this id.
        ldap_abandon_ext(ld_, id, nullptr, nullptr);
        return Done(LDAP_TIMEOUT, res);
      }
      if (rc < 0) return Done(LastError(), res);
      const int type = ldap_msgtype(msg);
      if (type == LDAP_RES_SEARCH_ENTRY) {
        // DeliverEntry frees msg whatever it returns, so it must not be touched after this. False
        // means the sink wants no more entries, which is reported as 88.
        if (!DeliverEntry(msg, sink)) {
          ldap_abandon_ext(ld_, id, nullptr, nullptr);
          return Done(LDAP_USER_CANCELLED, res);
        }
      } else if (type == LDAP_RES_SEARCH_REFERENCE) {
        char** refs = nullptr;
        // The closing 1 makes libldap free msg; the array of referrals is ours to free.
        if (ldap_parse_reference(ld_, msg, &refs, nullptr, 1) == LDAP_SUCCESS && refs)
          for (char** r = refs; *r; ++r) res.referrals.push_back(*r);
        ldap_memvfree(reinterpret_cast<void**>(refs));
      } else if (type == LDAP_RES_SEARCH_RESULT) {
        int code = 0;
        char *matched = nullptr, *diag = nullptr;
        char** refs = nullptr;
        LDAPControl** srv = nullptr;
        rc = ldap_parse_result(ld_, msg, &code, &matched, &diag, &refs, &srv, 1);
        if (rc != LDAP_SUCCESS) return Done(rc, res);
        // Codes from the server are positive already and need no Code(), for example 32 for a
        // missing object.
        res.code = code;
        if (diag) res.message = diag;
        if (refs)
          for (char** r = refs; *r; ++r) res.referrals.push_back(*r);
        if (srv) {
          ber_int_t estimate = 0;
          berval cookie{0, nullptr};
          // On the last page the server sends an empty cookie, and cookieOut stays empty. The
          // cookie is copied by length, as it is opaque bytes.
          if (LDAPControl* pc = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, srv, nullptr))
            if (ldap_parse_pageresponse_control(ld_, pc, &estimate, &cookie) == LDAP_SUCCESS && cookie.bv_val) {
              cookieOut.assign(cookie.bv_val, cookie.bv_len);
              ber_memfree(cookie.bv_val);
            }
          ldap_controls_free(srv);
        }
        ldap_memfree(matched);
        ldap_memfree(diag);
        ldap_memvfree(reinterpret_cast<void**>(refs));
        // A search cut short, for example with code 4 for the size limit, returns false although
        // the sink already has entries.
        return code == LDAP_SUCCESS;
      } else {
        // Other message kinds, such as intermediate responses, are dropped and the wait goes on.
        ldap_msgfree(msg);
      }
    }
  }

  // A compare that worked answers 6 for true or 5 for false, not 0. The return value of Finish is
  // therefore ignored, and the caller tells a mismatch from an error by res.code.
  bool Compare(const std::string& dn, const std::string& attr, const std::string& value,
               TLdapOpResult& res) override {
    berval bv{static_cast<ber_len_t>(value.size()), const_cast<char*>(value.data())};
    int id = 0;
    // The code chosen for a null handle is not looked at, because Finish tests ld_ first. The same
    // holds for the requests below.
    int rc = ld_ ? ldap_compare_ext(ld_, dn.c_str(), attr.c_str(), &bv, nullptr, nullptr, &id) : LDAP_SERVER_DOWN;
    Finish(rc, id, res);
    return res.code == LDAP_COMPARE_TRUE;
  }

  bool Add(const std::string& dn, const std::vector<TLdapModification>& attrs, TLdapOpResult& res) override {
    // Needed only until the send returns, as the request is encoded there; the wait in Finish does
    // not use it.
    TMods m(attrs, true);
    int id = 0;
    int rc = ld_ ? ldap_add_ext(ld_, dn.c_str(), m.list.data(), nullptr, nullptr, &id) : LDAP_SERVER_DOWN;
    return Finish(rc, id, res);
  }

  // LDAP applies the changes in list order and as one unit: either they all take effect or none
  // does.
  bool Modify(const std::string& dn, const std::vector<TLdapModification>& mods, TLdapOpResult& res) override {
    TMods m(mods, false);
    int id = 0;
    int rc = ld_ ? ldap_modify_ext(ld_, dn.c_str(), m.list.data(), nullptr, nullptr, &id) : LDAP_SERVER_DOWN;
    return Finish(rc, id, res);
  }

  // An empty newSuperior keeps the entry under its present parent. deleteOld also removes the old
  // RDN's value from the entry's attributes.
  bool Rename(const std::string& dn, const std::string& newRdn, const std::string& newSuperior, bool deleteOld,
              TLdapOpResult& res) override {
    int id = 0;
    int rc = ld_ ? ldap_rename(ld_, dn.c_str(), newRdn.c_str(), newSuperior.empty() ? nullptr : newSuperior.c_str(),
                               deleteOld ? 1 : 0, nullptr, nullptr, &id)
                 : LDAP_SERVER_DOWN;
    return Finish(rc, id, res);
  }

  bool Delete(const std::string& dn, TLdapOpResult& res) override {
    int id = 0;
    int rc = ld_ ? ldap_delete_ext(ld_, dn.c_str(), nullptr, nullptr, &id) : LDAP_SERVER_DOWN;
    return Finish(rc, id, res);
  }

  // Reports only the result code, message and referrals; data in the response is not handed out.
  bool Extended(const std::string& oid, const std::string& value, TLdapOpResult& res) override {
    berval bv{static_cast<ber_len_t>(value.size()), const_cast<char*>(value.data())};
    int id = 0;
    int rc = ld_ ? ldap_extended_operation(ld_, oid.c_str(), value.empty() ? nullptr : &bv, nullptr, nullptr, &id)
                 : LDAP_SERVER_DOWN;
    return Finish(rc, id, res);
  }

  // Does not go through Finish, because the generated password must be read from the message
  // before ParseAndFree releases it.
  bool PasswordModify(const std::string& dn, const std::string& oldPassword, const std::string& newPassword,
                      std::string& generated, TLdapOpResult& res) override {
    res = {};
    generated.clear();
    if (!ld_) return NotOpen(res);
    berval user{static_cast<ber_len_t>(dn.size()), const_cast<char*>(dn.data())};
    berval oldPw{static_cast<ber_len_t>(oldPassword.size()), const_cast<char*>(oldPassword.data())};
    berval newPw{static_cast<ber_len_t>(newPassword.size()), const_cast<char*>(newPassword.data())};
    int id = 0;
    // An empty old password is left out of the request. Leaving out the new one asks the server to
    // make one up, which comes back in generated.
    int rc = ldap_passwd(ld_, &user, oldPassword.empty() ? nullptr : &oldPw, newPassword.empty() ? nullptr : &newPw,
                         nullptr, nullptr, &id);
    if (rc != LDAP_SUCCESS) return Done(rc, res);
    lastId_ = id;
    LDAPMessage* msg = nullptr;
    timeval wait = timeout_;
    rc = ldap_result(ld_, id, LDAP_MSG_ALL, &wait, &msg);
    if (rc <= 0) return Done(rc == 0 ? LDAP_TIMEOUT : LastError(), res);
    berval gen{0, nullptr};
    ldap_parse_passwd(ld_, msg, &gen);
    if (gen.bv_val) {
      generated.assign(gen.bv_val, gen.bv_len);
      ber_memfree(gen.bv_val);
    }
    return ParseAndFree(msg, res);
  }

  // Can be called repeatedly. Clearing lost_ lets the next Open start afresh; timeout_ and lastId_
  // keep their values.
  void Close() override {
    if (ld_) ldap_unbind_ext_s(ld_, nullptr, nullptr);
    ld_ = nullptr;
    lost_ = false;
  }

  int LastMessageId() override { return lastId_; }

 private:
  struct TSaslAnswers {
    const std::string &authcId, &password, &authzId;
  };

  // libldap passes the mechanism's questions as an array closed by SASL_CB_LIST_END. The answers
  // are pointers into the strings behind TSaslAnswers, so those have to outlive this call.
  static int Interact(LDAP*, unsigned, void* defaults, void* in) {
    const auto* answers = static_cast<const TSaslAnswers*>(defaults);
    for (auto* i = static_cast<sasl_interact_t*>(in); i->id != SASL_CB_LIST_END; ++i) {
      const std::string* value = nullptr;
      if (i->id == SASL_CB_AUTHNAME) value = &answers->authcId;
      else if (i->id == SASL_CB_PASS) value = &answers->password;
      else if (i->id == SASL_CB_USER) value = &answers->authzId;
      if (value) {
        i->result = value->c_str();
        i->len = static_cast<unsigned>(value->size());
      } else {
        // Realm and the rest: the mechanism's default.
        i->result = i->defresult ? i->defresult : "";
        i->len = static_cast<unsigned>(std::strlen(static_cast<const char*>(i->result)));
      }
    }
    return LDAP_SUCCESS;
  }

  // The message is fetched before Close, since the diagnostic text lives in the handle.
  bool Fail(int rc, TNetTlsContext& out, TLdapOpResult& res) {
    res.code = Code(rc);
    res.message = Diagnostic(rc);
    out.lastError = res.message;
    Close();
    return false;
  }

  // Prefers the detailed text stored in the handle and falls back to libldap's general text for
  // rc. It needs the raw rc, not the number made by Code.
  std::string Diagnostic(int rc) {
    std::string text;
    char* diag = nullptr;
    if (ld_ && ldap_get_option(ld_, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag) == LDAP_OPT_SUCCESS && diag) {
      text = diag;
      ldap_memfree(diag);
    }
    return text.empty() ? ldap_err2string(rc) : text;
  }

  // ldap_result reports failure merely as -1; the actual cause is kept in the handle.
  int LastError() {
    int rc = LDAP_OTHER;
    if (ld_) ldap_get_option(ld_, LDAP_OPT_RESULT_CODE, &rc);
    return rc;
  }

  bool NotOpen(TLdapOpResult& res) {
    res.code = Code(LDAP_SERVER_DOWN);
    res.message = "not connected";
    return false;
  }

  // Takes libldap's raw code, so that the test for a lost server works, and stores the converted
  // one: LDAP_TIMEOUT (-5) becomes 85. A message already in res is kept.
  bool Done(int rc, TLdapOpResult& res) {
    // libldap keeps the socket of a connection the server has cut.
    if (rc == LDAP_SERVER_DOWN) lost_ = true;
    res.code = Code(rc);
    if (res.message.empty()) res.message = Diagnostic(rc);
    return rc == LDAP_SUCCESS;
  }

  // The closing 1 has ldap_parse_result free msg, so callers must have taken what they need from
  // it.
  bool ParseAndFree(LDAPMessage* msg, TLdapOpResult& res) {
    int code = 0;
    char *matched = nullptr, *diag = nullptr;
    char** refs = nullptr;
    int rc = ldap_parse_result(ld_, msg, &code, &matched, &diag, &refs, nullptr, 1);
    if (rc != LDAP_SUCCESS) return Done(rc, res);
    res.code = code;
    if (diag) res.message = diag;
    if (refs)
      for (char** r = refs; *r; ++r) res.referrals.push_back(*r);
    ldap_memfree(matched);
    ldap_memfree(diag);
    ldap_memvfree(reinterpret_cast<void**>(refs));
    return code == LDAP_SUCCESS;
  }

  // Waits for the answer of message id; true on success.
  bool Finish(int rc, int id, TLdapOpResult& res) {
    // Reset here because the callers send before they touch res. The handle is tested ahead of rc,
    // so a closed connection reads as "not connected" whatever rc holds.
    res = {};
    if (!ld_) return NotOpen(res);
    if (rc != LDAP_SUCCESS) return Done(rc, res);
    lastId_ = id;
    LDAPMessage* msg = nullptr;
    timeval wait = timeout_;
    rc = ldap_result(ld_, id, LDAP_MSG_ALL, &wait, &msg);
    if (rc == 0) {
      ldap_abandon_ext(ld_, id, nullptr, nullptr);
      return Done(LDAP_TIMEOUT, res);
    }
    if (rc < 0) return Done(LastError(), res);
    return ParseAndFree(msg, res);
  }

  // One pass over the entry (the ber forms), the views pointing into the
  // message, which is freed once the sink has seen them.
  bool DeliverEntry(LDAPMessage* msg, ILdapEntrySink& sink) {
    // Releases everything on each way out, the early return included. The value arrays get a plain
    // ber_memfree because their bytes lie inside the message, which goes last.
    struct TFree {
      LDAPMessage* msg;
      BerElement* ber = nullptr;
      std::vector<BerVarray>& arrays;
      ~TFree() {
        for (BerVarray a : arrays) ber_memfree(a);
        arrays.clear();
        if (ber) ber_free(ber, 0);
        ldap_msgfree(msg);
      }
    } owned{msg, nullptr, arrays_};
    berval dn{0, nullptr};
    // An entry whose DN cannot be read still reaches the sink, as an empty one.
    if (ldap_get_dn_ber(ld_, msg, &owned.ber, &dn) != LDAP_SUCCESS) return sink.Entry({});
    names_.clear();
    counts_.clear();
    values_.clear();
    berval name{0, nullptr};
    BerVarray values = nullptr;
    while (ldap_get_attribute_ber(ld_, msg, owned.ber, &name, &values) == LDAP_SUCCESS && name.bv_val) {
      names_.emplace_back(name.bv_val, name.bv_len);
      size_t n = 0;
      if (values) {
        arrays_.push_back(values);
        // The array ends at a null bv_val. An attribute without values, as in a types-only search,
        // gets a count of 0.
        for (; values[n].bv_val; ++n) values_.emplace_back(values[n].bv_val, values[n].bv_len);
        values = nullptr;
      }
      counts_.push_back(n);
    }
    // The value list is complete: its addresses hold from here.
    views_.resize(names_.size());
    // Runs through the flat value list: counts of 2, 0 and 3 give spans that start at 0, 2 and 2.
    size_t at = 0;
    for (size_t i = 0; i < names_.size(); ++i) {
      views_[i] = {names_[i], std::span<const std::string_view>(values_.data() + at, counts_[i])};
      at += counts_[i];
    }
    // The views die when this returns, so the sink has to copy what it wants to keep.
    return sink.Entry({std::string_view(dn.bv_val ? dn.bv_val : "", dn.bv_len), views_});
  }

  // Null when there is no certificate or it cannot be parsed; otherwise the caller must X509_free
  // it.
  X509* PeerCertificate() {
    berval der{0, nullptr};
    if (ldap_get_option(ld_, LDAP_OPT_X_TLS_PEERCERT, &der) != LDAP_OPT_SUCCESS || !der.bv_val) return nullptr;
    // d2i_X509 advances the pointer it is given, so a copy is passed and der.bv_val stays valid
    // for freeing.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.bv_val);
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.bv_len));
    ber_memfree(der.bv_val);
    return cert;
  }

  void ReadPeer(const TLdapTlsOptions& tls, TNetTlsContext& out) {
    char* version = nullptr;
    char* cipher = nullptr;
    ldap_get_option(ld_, LDAP_OPT_X_TLS_VERSION, &version);
    ldap_get_option(ld_, LDAP_OPT_X_TLS_CIPHER, &cipher);
    out.cipherName = std::string(version ? version : "") + " " + (cipher ? cipher : "");
    ldap_memfree(version);
    ldap_memfree(cipher);
    X509* cert = PeerCertificate();
    if (!cert) return;
    out.peerSubject = NameText(X509_get_subject_name(cert));
    out.peerIssuer = NameText(X509_get_issuer_name(cert));
    if (tls.withPeerInfo) {
      BIO* bio = BIO_new(BIO_s_mem());
      X509_print(bio, cert);
      out.peerInfo = Bio(bio);
    }
    X509_free(cert);
  }

  // Connects again without the check and verifies the peer's certificate with
  // OpenSSL against the CA file: the reason, or "" when that is not the problem.
  static std::string CertificateProblem(const std::string& uri, bool startTls, const TLdapTlsOptions& tls,
                                        int timeoutMs) {
    // Has a handle of its own, which its destructor closes on each return. No bind is sent over
    // it.
    TLdapConnection probe;
    TLdapTlsOptions lax = tls;
    lax.ignoreCertificateErrors = true;
    // With names left in the list, Open could close the probe before its certificate is read.
    lax.hostNamesCsv.clear();
    TNetTlsContext out;
    TLdapOpResult res;
    // If even the lax connection fails, the certificate is not the cause and the first message
    // stands.
    if (!probe.Open(uri, startTls, lax, timeoutMs, out, res)) return "";
    X509* cert = probe.PeerCertificate();
    if (!cert) return "";
    X509_STORE* store = X509_STORE_new();
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    std::string why;
    if (tls.caFile.empty() || X509_STORE_load_file(store, tls.caFile.c_str()) != 1) {
      why = "certificate verify failed: no CA certificates";
    } else if (X509_STORE_CTX_init(ctx, store, cert, nullptr) == 1) {
      // No host name is given to this check, so a certificate that passes is taken to have been
      // refused for its name.
      if (X509_verify_cert(ctx) != 1)
        why = std::string("certificate verify failed: ") +
              X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
      else
        why = "certificate verify failed: the certificate does not name the host";
    }
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    X509_free(cert);
    return why;
  }

  bool HostAllowed(const std::string& csv) {
    X509* cert = PeerCertificate();
    if (!cert) return false;
    bool ok = false;
    std::stringstream names(csv);
    std::string name;
    while (!ok && std::getline(names, name, ',')) {
      while (!name.empty() && name.front() == ' ') name.erase(name.begin());
      while (!name.empty() && name.back() == ' ') name.pop_back();
      if (name.empty()) continue;
      // Both functions return negative values on errors such as a text that is no IP address, so
      // only an exact 1 counts.
      ok = X509_check_host(cert, name.c_str(), name.size(), 0, nullptr) == 1 ||
           X509_check_ip_asc(cert, name.c_str(), 0) == 1;
    }
    X509_free(cert);
    return ok;
  }

  LDAP* ld_ = nullptr;
  // Set by Open; limits the wait for each answer.
  timeval timeout_{5, 0};
  int lastId_ = 0;
  // Set by Done when the server has gone, cleared by Close.
  bool lost_ = false;
  // One entry's parts, kept between entries so that reading allocates nothing.
  std::vector<std::string_view> names_, values_;
  // Parallel to names_: how many consecutive items of values_ belong to the name at the same
  // index.
  std::vector<size_t> counts_;
  std::vector<TLdapAttributeView> views_;
  // Filled by DeliverEntry and emptied by its TFree, so it is empty between entries.
  std::vector<BerVarray> arrays_;
};

class TLdapLibrary : public ILdapLibrary {
 public:
  TLdapLibrary() {
    // The library's global options are read now, while the caller has switched
    // its outside configuration off.
    int debug = 0;
    ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &debug);
  }
  std::unique_ptr<ILdapConnection> NewConnection() override { return std::make_unique<TLdapConnection>(); }
};

}  // namespace
}  // namespace zarn::ldap

// The pointer is converted to ILdapLibrary before it becomes void, so the caller must cast it back
// to exactly that type. The library object is built on the first call and shared by later ones.
extern "C" __attribute__((visibility("default"))) void* zarn_plugin_ldap() {
  static zarn::ldap::TLdapLibrary library;
  return static_cast<zarn::ldap::ILdapLibrary*>(&library);
}
