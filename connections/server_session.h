// The log-on session of a management server: the session user, its cookies and the
// secrets of the log-on (server passwords, tokens, private-key passwords). Values are
// held encrypted with AES-256-GCM under a key of this process only, so a memory dump
// or a copied store shows no clear secret, and nothing leaves the process.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "connections/uZarnHttpUtils.h"

namespace zarn {

class TZarnServerSession final : public IZarnSession {
 public:
  TZarnServerSession() = default;
  ~TZarnServerSession() override;
  TZarnServerSession(const TZarnServerSession&) = delete;
  TZarnServerSession& operator=(const TZarnServerSession&) = delete;
  static std::shared_ptr<TZarnServerSession> Create() { return std::make_shared<TZarnServerSession>(); }

  TZarnCookieManager& CookieManager() override;
  void Clear() override;
  void RemovePassword(const std::string& key) override;
  std::string GetSessionUser() override;
  void SetSessionUser(const std::string& user) override;
  void SetPassword(const std::string& key, const std::string& value) override;
  bool GetPassword(const std::string& key, std::string& value) override;
  bool HasPassword(const std::string& key) override;
  int PasswordsCount() override;
  Json AsJson() override;

  // The stored (encrypted) form of a key's value, for tests; "" when absent.
  std::string SealedValue(const std::string& key);

 private:
  std::recursive_mutex lock_;
  std::unique_ptr<TZarnCookieManager> cookies_;
  std::map<std::string, std::string> secrets_;  // key -> nonce | ciphertext | tag
  std::string sessionUser_;
};

// Overwrites a text's characters with zeros, then empties it.
void WipeString(std::string& text);

}  // namespace zarn
