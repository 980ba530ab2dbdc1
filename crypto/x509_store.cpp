// The trust store: certificates by fingerprint, chains by key identifiers, and
// OpenSSL verification with a short-lived answer cache.
#include "crypto/uzarncrypto.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <filesystem>

#include "core/format_str.h"
#include "core/log_family.h"
#include "core/zarnutils.h"
#include "crypto/openssl_util.h"

namespace zarn {

namespace {

// Windows-style wildcard, without case.
bool MatchMask(const std::string& name, const std::string& mask) {
  std::string n = LowerCase(name), m = LowerCase(mask);
  size_t i = 0, j = 0, star = std::string::npos, mark = 0;
  while (i < n.size()) {
    if (j < m.size() && (m[j] == '?' || m[j] == n[i])) {
      ++i, ++j;
    } else if (j < m.size() && m[j] == '*') {
      star = j++;
      mark = i;
    } else if (star != std::string::npos) {
      j = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (j < m.size() && m[j] == '*') ++j;
  return j == m.size();
}

std::string DebugItem(const IX509CertificatePtr& c) {
  return c->GetSubjectCN() + " (" + c->GetFingerprint(hkSha256).substr(0, 8) + ")";
}

}  // namespace

TX509Store::~TX509Store() { X509_STORE_free(store_); }

std::shared_ptr<TX509Store> TX509Store::CreateFromDirectory(const std::string& folder) {
  auto store = Create();
  store->AddPemFromDirectory(folder, true, false);
  return store;
}

std::string TX509Store::AsJsonForDebug() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  Json j = Json::object();
  j["trusted"] = Json::array();
  j["certificates"] = Json::array();
  for (auto& [fp, c] : trusted_) j["trusted"].push_back(DebugItem(c));
  for (auto& [fp, c] : all_) j["certificates"].push_back(DebugItem(c));
  return j.dump();
}

TStringArray TX509Store::GetTrustedSubjects() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  TStringArray out;
  for (auto& [fp, c] : trusted_) out.push_back(c->GetSubjectDN());
  return out;
}

X509_STORE* TX509Store::GetX509Store() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!store_) {
    ossl::EnsureInitialised();
    store_ = X509_STORE_new();
    for (auto& [fp, c] : trusted_) X509_STORE_add_cert(store_, c->GetX509());
    ERR_clear_error();
  }
  return store_;
}

TX509CertificatesChain TX509Store::GetCertificatesChainFromFingerprint(const std::string& fp) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  SynLog(sllTrace, FormatStr("GetCertificatesChainFromFingerprint %", fp));
  TX509CertificatesChain chain;
  IX509CertificatePtr current = GetCertificateByFingerprint(fp), first = current, previous;
  while (current) {
    chain.push_back(current);
    std::string aki = current->GetAuthorityKeyId();
    if (aki == current->GetSubjectKeyId()) break;
    previous = current;
    current = GetCertificateBySubjectKeyId(aki);
    if (!current || current == first || current == previous) break;
  }
  return chain;
}

bool TX509Store::IsTrustedCertificate(const TX509CertificatesChain& chain, std::string& reason,
                                      IX509CertificatePtr& certificate, bool ignoreValidityDates) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  certificate.reset();
  if (chain.empty() || !chain.front() || !chain.front()->GetX509()) {
    reason = "No certificate to check";
    return false;
  }
  const IX509CertificatePtr& leaf = chain.front();
  // Keyed on the date flag too: an answer computed with dates ignored must not
  // serve a strict check.
  auto key = std::make_pair(leaf->GetFingerprint(hkSha256), ignoreValidityDates);
  TDateTime now = ossl::NowUtc();
  for (auto it = verifyCache_.begin(); it != verifyCache_.end();)
    it = it->second.expires <= now ? verifyCache_.erase(it) : std::next(it);
  if (auto it = verifyCache_.find(key); it != verifyCache_.end()) {
    reason = it->second.result.reason;
    certificate = it->second.result.certificate;
    return it->second.result.trusted;
  }

  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (const auto& c : chain)
    if (c && c->GetX509() && !trusted_.count(c->GetFingerprint(hkSha256)))
      sk_X509_push(untrusted, c->GetX509());
  for (auto& [fp, c] : all_)
    if (!trusted_.count(fp)) sk_X509_push(untrusted, c->GetX509());

  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  bool trusted = false;
  std::string error;
  if (ctx && X509_STORE_CTX_init(ctx, GetX509Store(), leaf->GetX509(), untrusted) == 1) {
    unsigned long flags = X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_POLICY_CHECK;
    if (ignoreValidityDates) flags |= X509_V_FLAG_NO_CHECK_TIME;
    X509_STORE_CTX_set_flags(ctx, flags);
    X509_STORE_CTX_set_depth(ctx, 5);
    trusted = X509_verify_cert(ctx) == 1;
    if (!trusted) error = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
    if (X509* cur = X509_STORE_CTX_get_current_cert(ctx))
      certificate = TX509Certificate::CreateFromHandle(cur);
  } else {
    error = ossl::LastError();
  }
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  ERR_clear_error();

  if (trusted)
    reason = certificate ? FormatStr("Trusted cert: \"%\"", certificate->GetSubjectCN()) : "Trusted";
  else if (certificate)
    reason = error + FormatStr(" \"%\" is not a trusted certificate.", certificate->GetSubjectCN());
  else
    reason = error + " is not a trusted certificate.";
  verifyCache_[key] = CacheEntry{{trusted, reason, certificate}, now + kVerifyCacheSeconds / 86400.0};
  return trusted;
}

TStringArray TX509Store::GetTrustedFingerprints() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  TStringArray out;
  for (auto& [fp, c] : trusted_) out.push_back(fp);
  return out;
}

TX509CertificatesChain TX509Store::GetCertificates() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  TX509CertificatesChain out;
  for (auto& [fp, c] : all_) out.push_back(c);
  return out;
}

TX509CertificatesChain TX509Store::GetTrustedCertificates() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  TX509CertificatesChain out;
  for (auto& [fp, c] : trusted_) out.push_back(c);
  return out;
}

IX509CertificatePtr TX509Store::GetCertificateByFingerprint(const std::string& fp) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto it = all_.find(fp);
  return it == all_.end() ? nullptr : it->second;
}

IX509CertificatePtr TX509Store::GetCertificateBySubjectKeyId(const std::string& keyId) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!keyIndex_) {
    keyIndex_ = std::make_unique<std::map<std::string, IX509CertificatePtr>>();
    for (auto& [fp, c] : all_) {
      std::string ski = c->GetSubjectKeyId();
      if (ski.empty()) continue;
      auto it = keyIndex_->find(ski);
      if (it == keyIndex_->end()) keyIndex_->emplace(ski, c);
      else if (!it->second->IsValidNow()) it->second = c;
    }
  }
  auto it = keyIndex_->find(keyId);
  return it == keyIndex_->end() ? nullptr : it->second;
}

bool TX509Store::AddCertificate(const IX509CertificatePtr& cert, bool trusted) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!cert || !cert->GetX509()) return false;
  std::string key = cert->GetFingerprint(hkSha256);
  if (all_.count(key) && (!trusted || trusted_.count(key))) return false;
  all_[key] = cert;
  if (trusted) trusted_[key] = cert;
  ResetCaches();
  return true;
}

bool TX509Store::AddX509(X509* x509, bool trusted) {
  return AddCertificate(TX509Certificate::CreateFromHandle(x509), trusted);
}

bool TX509Store::AddPemCertificate(const std::string& data, bool trusted) {
  return AddCertificate(TX509Certificate::CreateFromData(data, "", ckCertificate), trusted);
}

int TX509Store::AddX509Array(const std::vector<X509*>& certs, bool firstTrusted, bool allTrusted) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  int count = 0;
  for (size_t i = 0; i < certs.size(); ++i)
    if (AddX509(certs[i], allTrusted || (i == 0 && firstTrusted))) ++count;
  return count;
}

int TX509Store::AddCertificates(const TX509CertificatesChain& certs, bool firstTrusted,
                                bool allTrusted) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  int count = 0;
  for (size_t i = 0; i < certs.size(); ++i)
    if (AddCertificate(certs[i], allTrusted || (i == 0 && firstTrusted))) ++count;
  return count;
}

int TX509Store::AddPem(const std::string& pem, bool firstTrusted, bool allTrusted) {
  return AddCertificates(ChainInitFromPEM(pem), firstTrusted, allTrusted);
}

int TX509Store::AddPemFromFile(const std::string& fileName, bool firstTrusted, bool allTrusted) {
  SynLog(sllTrace, FormatStr("AddPemFromFile %", fileName));
  return AddCertificates(ChainLoadFromFile(fileName), firstTrusted, allTrusted);
}

int TX509Store::AddPemFromFileMask(const std::string& folderMask, bool firstTrusted,
                                   bool allTrusted) {
  namespace fs = std::filesystem;
  size_t cut = folderMask.find_last_of("/\\");
  std::string folder = cut == std::string::npos ? "." : folderMask.substr(0, cut);
  std::string mask = cut == std::string::npos ? folderMask : folderMask.substr(cut + 1);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return 0;
  std::vector<std::string> names;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (it->is_regular_file(ec) && MatchMask(name, mask)) names.push_back(name);
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    std::string la = LowerCase(a), lb = LowerCase(b);
    return la != lb ? la < lb : a < b;
  });
  int count = 0;
  for (const auto& name : names)
    count += AddPemFromFile(JoinPath({folder, name}), firstTrusted, allTrusted);
  return count;
}

int TX509Store::AddPemFromDirectory(const std::string& folder, bool firstTrusted,
                                    bool allTrusted) {
  SynLog(sllTrace, FormatStr("AddPemFromDirectory %", folder));
  return AddPemFromFileMask(JoinPath({folder, "*.crt"}), firstTrusted, allTrusted) +
         AddPemFromFileMask(JoinPath({folder, "*.pem"}), firstTrusted, allTrusted);
}

void TX509Store::ResetCaches() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  X509_STORE_free(store_);
  store_ = nullptr;
  keyIndex_.reset();
  verifyCache_.clear();
}

}  // namespace zarn
