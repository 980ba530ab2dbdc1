// zarnlicences: the OpenID Connect loopback listener, the server side of a
// Negotiate handshake and the listing of a keytab.
#include <openssl/crypto.h>

#include <string>
#include <vector>

#include "connections/http_transport.h"
#include "connections/uopenidconnect.h"
#include "core/format_str.h"
#include "core/log_family.h"
#include "core/jynstrings.h"
#include "crypto/openssl_util.h"
#include "platform/file_system.h"
#include "python/uPythonClass.h"
#include "python/zarnlicences_internal.h"

namespace zarn::zl {

namespace {

// Entry points parse their Python arguments, pass the work to TOpenIdConnectClient or
// HttpTransport, and turn the outcome into a Python object or an Exception. The listener and the
// handshake make that call with the interpreter lock released, so they work on C++ copies and
// build Python objects only once the lock is held again. The handshake first runs its input
// through NegotiateTokenOf and Base64 decoding, and its result through DomainUserName.
const char* const kNoAuthUser = "Error computing kerberos server header. No AuthUser";

// The token of the first "Authorization: Negotiate " line (any letter case); false without one.
bool NegotiateTokenOf(const std::string& headers, std::string& base64) {
  static const std::string kPrefix = "AUTHORIZATION: NEGOTIATE ";
  // The added "\r" closes a last line that has no line break of its own.
  const std::string text = headers + "\r";
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    // The length test comes first so that short lines, such as the empty one between "\r" and
    // "\n", are skipped. Only the prefix is upper-cased, because Base64 is case-sensitive.
    if (line.size() >= kPrefix.size() && UpperCase(line.substr(0, kPrefix.size())) == kPrefix) {
      // The rest of the line may be empty; the caller rejects an empty token.
      base64 = line.substr(kPrefix.size());
      return true;
    }
    start = end + 1;
  }
  return false;
}

// "user@REALM" in the "REALM\user" form of a domain log-on.
std::string DomainUserName(const std::string& principal) {
  // The last '@' splits the name, so "a@b@REALM" becomes "REALM\a@b". A name without '@' is
  // returned unchanged.
  const size_t at = principal.rfind('@');
  return at == std::string::npos ? principal : principal.substr(at + 1) + "\\" + principal.substr(0, at);
}

}  // namespace

PPyObject ListenOidcCodeState(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"port", "timeout", "state", nullptr};
  int port = 8095, timeout = 60;
  const char* state = "";
  PyParseArgs(args, kwargs, "|iis:listen_oidc_code_state(port: int = 8095, timeout: int = 60, state: str = '')", kw,
              &port, &timeout, &state);
  if (port < 1 || port > 65535) throw Exception(FormatStr("Invalid port %", port));
  TOpenIdConnectClient client;
  // Reading the settings, changing two fields and writing them back keeps the client's other
  // settings.
  TOpenIdConnectSettings settings = client.Settings();
  settings.redirect_uri = FormatStr("http://127.0.0.1:%/", port);
  settings.callback_timeout = timeout;
  client.SetSettings(settings);
  std::string code;
  // Copied while the lock is still held, because `state` points into memory owned by the Python
  // argument.
  const std::string expected = state;
  bool ok;
  {
    TPyAllowThreads unlocked;
    ok = client.ListenForCode(expected, code);
  }
  // A false result from the listener becomes None, not an exception.
  return ok ? Str(code) : None();
}

PPyObject ComputeNegotiateServerAuthenticateHeader(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"keytab_path", "input_headers", nullptr};
  const char* keytabArg = nullptr;
  const char* headersArg = nullptr;
  PyParseArgs(args, kwargs,
              "zz:compute_negotiate_server_authenticate_header(keytab_path: str, input_headers: str) -> dict", kw,
              &keytabArg, &headersArg);
  // None arrives as a null pointer and becomes an empty path, which skips the file check and is
  // passed on to AcceptNegotiate as it is.
  const std::string keytab = keytabArg ? keytabArg : "";
  if (!keytab.empty() && !platform::IsRegularFile(keytab))
    throw Exception(FormatStr("keytab file % does not exist.", keytab));
  std::string base64, token;
  if (!NegotiateTokenOf(headersArg ? headersArg : "", base64) || !ossl::Base64Decode(base64, token) || token.empty())
    throw Exception(kNoAuthUser);
  TNegotiateAcceptance accepted;
  {
    TPyAllowThreads unlocked;
    HttpTransport().AcceptNegotiate(keytab, token, accepted);
  }
  // An unfinished handshake counts as a failure, as does a finished one that names no user.
  if (!accepted.complete || accepted.user.empty()) {
    SynLog(sllWarning, "compute_negotiate_server_authenticate_header: " + accepted.error);
    throw Exception(accepted.error.empty() ? std::string(kNoAuthUser) : std::string(kNoAuthUser) + ": " + accepted.error);
  }
  const std::string header = "WWW-Authenticate: Negotiate " + ossl::Base64Encode(accepted.outToken);
  return VarRecsToPyDict({"auth_user", DomainUserName(accepted.user), "www_authenticate", header});
}

PPyObject Klist(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"keytab_path", nullptr};
  const char* pathArg = nullptr;
  PyParseArgs(args, kwargs, "z:klist(keytab_path: str) -> list", kw, &pathArg);
  // None and "" both select the transport's default keytab, which must then exist like a given
  // one.
  const std::string path = pathArg && *pathArg ? pathArg : HttpTransport().DefaultKeytabPath();
  if (!platform::IsRegularFile(path)) throw Exception(FormatStr("keytab file % does not exist.", path));
  std::vector<TKeytabEntry> entries;
  std::string error;
  // Declared after `entries`, so it is destroyed before them and clears the key bytes on each way
  // out, including a failed read or a Python error.
  struct TWipe {
    std::vector<TKeytabEntry>& e;
    ~TWipe() {
      for (auto& k : e)
        if (!k.key.empty()) OPENSSL_cleanse(k.key.data(), k.key.size());
    }
  } wipe{entries};
  if (!HttpTransport().ReadKeytab(path, entries, error)) {
    // The detailed reason goes to the log; the Python caller sees only the path.
    SynLog(sllWarning, "klist: " + error);
    throw Exception(FormatStr("Unable to read keytab file %", path));
  }
  PyRef list(Py().PyList_New(0));
  if (!list) throw EPyErrorPending();
  for (const TKeytabEntry& e : entries) {
    PyRef key(Bytes(e.key));
    PyRef item(VarRecsToPyDict({"principal", e.principal, "key_version", static_cast<int64_t>(e.keyVersion),
                                "timestamp", e.timestamp, "enc_type", e.encType, "name_type", e.nameType, "key",
                                TPyArg::Object(key.get())}));
    // PyList_Append takes its own reference, so `item` still drops the one it holds.
    if (!item || Py().PyList_Append(list.get(), item.get()) < 0) throw EPyErrorPending();
  }
  return list.release();
}

}  // namespace zarn::zl
