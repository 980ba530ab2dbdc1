// The values every HTTP helper takes from its caller: proxy, TLS files, verify_cert
// text, session, time-out and callbacks. Repositories and server connections
// implement it, so a request made for one of them carries its settings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "connections/uZarnHttpUtils.h"

namespace zarn {

class IZarnHttpContext {
 public:
  virtual ~IZarnHttpContext() = default;
  virtual std::string GetClientCertificatePath() = 0;
  virtual std::string GetClientPrivateKeyPath() = 0;
  virtual std::string GetHttpProxy() = 0;
  virtual THttpAuthorizeCallback GetOnAuthorize() = 0;
  virtual TPasswordCallback GetOnGetPrivateKeyPassword() = 0;
  virtual TBadKeyPasswordCallback GetOnInvalidPrivateKeyPassword() = 0;
  virtual TProxyRefusedCallback GetOnProxyRefused() = 0;
  virtual std::string GetServerCABundle() = 0;
  virtual std::shared_ptr<IZarnSession> GetSession() = 0;
  virtual int32_t GetDefaultTimeOutMS() = 0;
  virtual std::string GetSpnDomain() = 0;
  virtual std::string GetBaseUrl() = 0;
  virtual std::string GetToken() = 0;
  virtual void SetClientCertificatePath(const std::string& value) = 0;
  virtual void SetClientPrivateKeyPath(const std::string& value) = 0;
  virtual void SetHttpProxy(const std::string& value) = 0;
  virtual void SetOnAuthorize(THttpAuthorizeCallback value) = 0;
  virtual void SetOnGetPrivateKeyPassword(TPasswordCallback value) = 0;
  virtual void SetOnInvalidPrivateKeyPassword(TBadKeyPasswordCallback value) = 0;
  virtual void SetOnProxyRefused(TProxyRefusedCallback value) = 0;
  virtual void SetServerCABundle(const std::string& value) = 0;
  virtual void SetSession(std::shared_ptr<IZarnSession> value) = 0;
  virtual void SetDefaultTimeOutMS(int32_t value) = 0;
  virtual void SetSpnDomain(const std::string& value) = 0;
  virtual void SetToken(const std::string& value) = 0;
};
using IZarnHttpContextPtr = std::shared_ptr<IZarnHttpContext>;

// Sessions that also keep passwords and tokens by key answer this as well.
class IZarnSessionSecrets {
 public:
  virtual ~IZarnSessionSecrets() = default;
  virtual std::string GetSessionUser() = 0;
  virtual std::string GetPassword(const std::string& key) = 0;
  virtual void SetPassword(const std::string& key, const std::string& value) = 0;
  virtual void RemovePassword(const std::string& key) = 0;
};

}  // namespace zarn
