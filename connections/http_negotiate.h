// Negotiate (SPNEGO / Kerberos) answers to a 401, made by the HTTP plugin through
// GSS-API. A server connection installs them as its authorization callback.
#pragma once

#include <memory>
#include <string>

#include "connections/http_transport.h"
#include "connections/uZarnHttpUtils.h"

namespace zarn {

// "HTTP/" + the lower-case host of url, then "@" + spnDomain when one is set.
std::string NegotiateServicePrincipal(const std::string& url, const std::string& spnDomain);

// True when a WWW-Authenticate line of the answer offers "Negotiate" (case-sensitive).
bool OffersNegotiate(const THttpResponse& answer);

// The "Authorization: Negotiate <token>" line answering the 401 `answer`, for the
// principal; with user and password, credentials of that user, else the default
// credential cache. False with `error` when the answer offers no Negotiate or no
// token can be made. With `session`, the log-on's context is kept there (made on
// the first call) so that the server's final token can be checked afterwards.
bool NegotiateAuthorizationHeader(const THttpResponse& answer, const std::string& servicePrincipal,
                                  const std::string& user, const std::string& password, std::string& header,
                                  std::string& error, std::unique_ptr<INegotiateSession>* session = nullptr);

// Mutual authentication: the server's token in the final answer of a log-on must
// prove the server's identity. False with `error` when it is missing or bad.
bool NegotiateCheckFinalAnswer(INegotiateSession& session, const THttpResponse& answer, std::string& error);

}  // namespace zarn
