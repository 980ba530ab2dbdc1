/*
 * Turns the WWW-Authenticate lines of a 401 into the Authorization line that answers them. Tokens
 * are base64 in the headers and raw bytes towards the session. A caller that wants the server's
 * identity proved keeps the session between NegotiateAuthorizationHeader and
 * NegotiateCheckFinalAnswer, so both work on one log-on.
 */
#include "connections/http_negotiate.h"

#include "connections/http_transport.h"
#include "connections/http_url.h"
#include "core/jynstrings.h"
#include "crypto/openssl_util.h"

namespace zarn {

namespace {

// Values of the WWW-Authenticate lines of an answer.
std::vector<std::string> Challenges(const THttpResponse& answer) {
  std::vector<std::string> out;
  size_t pos = 0;
  const std::string& h = answer.Headers;
  // pos may equal the size: substr then gives an empty last line instead of throwing, and the loop
  // ends at the break.
  while (pos <= h.size()) {
    size_t e = h.find("\r\n", pos);
    std::string line = h.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
    // 17 is the length of the name with its colon. A shorter line cannot match, so substr(17)
    // below stays in range.
    if (CompareStrCase(std::string_view(line).substr(0, 17), "WWW-Authenticate:", false) == 0) {
      std::string v = line.substr(17);
      size_t b = v.find_first_not_of(" \t");
      out.push_back(b == std::string::npos ? "" : v.substr(b));
    }
    if (e == std::string::npos) break;
    pos = e + 2;
  }
  return out;
}

}  // namespace

std::string NegotiateServicePrincipal(const std::string& url, const std::string& spnDomain) {
  THttpUrl u;
  std::string host = ParseHttpUrl(url, u) ? LowerCase(u.host) : "";
  std::string spn = "HTTP/" + host;
  if (!spnDomain.empty()) spn += "@" + spnDomain;
  return spn;
}

bool OffersNegotiate(const THttpResponse& answer) {
  for (const auto& c : Challenges(answer))
    if (c.find("Negotiate") != std::string::npos) return true;
  return false;
}

namespace {

// The token of the answer's Negotiate challenge (raw bytes); false when it offers none.
bool ServerToken(const THttpResponse& answer, std::string& serverToken) {
  serverToken.clear();
  bool offered = false;
  for (const auto& c : Challenges(answer)) {
    if (c.rfind("Negotiate", 0) != 0) continue;
    offered = true;
    // "Negotiate YWJj" leaves " YWJj" here, which decodes to "abc". A bare "Negotiate" leaves the
    // token empty, as in the first round.
    std::string b64 = c.substr(9);
    size_t b = b64.find_first_not_of(" \t");
    if (b != std::string::npos && !ossl::Base64Decode(b64.substr(b), serverToken)) serverToken.clear();
  }
  return offered;
}

}  // namespace

bool NegotiateAuthorizationHeader(const THttpResponse& answer, const std::string& servicePrincipal,
                                  const std::string& user, const std::string& password, std::string& header,
                                  std::string& error, std::unique_ptr<INegotiateSession>* session) {
  header.clear();
  std::string serverToken;
  if (!ServerToken(answer, serverToken)) {
    error = "The server does not offer Negotiate";
    return false;
  }
  std::unique_ptr<INegotiateSession> own;
  // s is the caller's pointer or the local one. A caller's session is reused by the next call,
  // while a local one ends with this call.
  std::unique_ptr<INegotiateSession>& s = session ? *session : own;
  if (!s) s = HttpTransport().NewNegotiateSession(servicePrincipal, user, password);
  if (!s) {
    error = "Negotiate is not available";
    return false;
  }
  std::string token;
  if (!s->Next(serverToken, token, error)) return false;
  header = "Authorization: Negotiate " + ossl::Base64Encode(token);
  return true;
}

bool NegotiateCheckFinalAnswer(INegotiateSession& session, const THttpResponse& answer, std::string& error) {
  std::string serverToken;
  // The result is not needed: without a challenge serverToken is empty, and Finish judges that
  // case.
  ServerToken(answer, serverToken);
  return session.Finish(serverToken, error);
}

}  // namespace zarn
