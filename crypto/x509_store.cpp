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
#include "crypto/crypto_internal.h"
#include "crypto/openssl_util.h"

namespace zarn {

namespace {

// Windows-style wildcard, without case.
bool MatchMask(const std::string& name, const std::string& mask) {
  // Greedy walk with one fallback point: a mismatch returns to the last star and lets it swallow
  // one more character. For "a.crt" against "*.crt", the star first takes nothing, "." fails
  // against "a", the star then takes "a", and the rest matches.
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
  // Trailing stars match nothing, so the mask must be used up once they are skipped.
  return j == m.size();
}

std::string DebugItem(const IX509CertificatePtr& c) {
  return c->GetSubjectCN() + " (" + c->GetFingerprint(hkSha256).substr(0, 8) + ")";
}

struct NameFree { void operator()(X509_NAME* n) const { X509_NAME_free(n); } };

// Hashes the DER bytes as read, so a bundle entry gets its key without being decoded. The text
// must have the same form as GetFingerprint(hkSha256), since both are looked up in the same maps.
std::string Sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) return "";
  return HexLower(digest, len);
}

}  // namespace

// Certificates cut from bundles but not yet decoded. An entry stands in both maps until
// DecodePending takes it out of both, and a fingerprint kept here is not in all_ at the same time.
struct TX509Store::PendingCertificates {
  struct Entry {
    std::string der, subject, fileName;
    bool trusted = false;
    std::unique_ptr<X509_NAME, NameFree> name;  // subject decoded, once compared by content
  };
  std::map<std::string, Entry> byFingerprint;
  // A multimap, because several certificates can carry one subject, for instance a renewed CA.
  std::multimap<std::string, std::string> bySubject;  // subject DER -> fingerprint
};

TX509Store::TX509Store() = default;
TX509Store::~TX509Store() { X509_STORE_free(store_); }

// Only the first certificate of each file becomes trusted; the others just help to build chains.
std::shared_ptr<TX509Store> TX509Store::CreateFromDirectory(const std::string& folder) {
  auto store = Create();
  store->AddPemFromDirectory(folder, true, false);
  return store;
}

std::string TX509Store::AsJsonForDebug() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // The maps listed below hold decoded certificates only, so pending ones must be moved there
  // first.
  DecodeAllPending();
  Json j = Json::object();
  j["trusted"] = Json::array();
  j["certificates"] = Json::array();
  for (auto& [fp, c] : trusted_) j["trusted"].push_back(DebugItem(c));
  for (auto& [fp, c] : all_) j["certificates"].push_back(DebugItem(c));
  return j.dump();
}

TStringArray TX509Store::GetTrustedSubjects() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  DecodeAllPending();
  TStringArray out;
  for (auto& [fp, c] : trusted_) out.push_back(c->GetSubjectDN());
  return out;
}

// Built on first use and kept until ResetCaches. The pointer remains owned by this object, so a
// caller must not free it, nor keep it across an addition without a reference of its own.
X509_STORE* TX509Store::GetX509Store() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!store_) {
    ossl::EnsureInitialised();
    store_ = X509_STORE_new();
    for (auto& [fp, c] : trusted_) X509_STORE_add_cert(store_, c->GetX509());
    // Checking once is enough: a bundle that adds a certificate or raises its trust goes through
    // ResetCaches, and the next call builds the store again.
    bool pendingTrusted = false;
    if (pending_)
      for (auto& [fp, e] : pending_->byFingerprint) pendingTrusted |= e.trusted;
    if (pendingTrusted) {
      // OpenSSL asks for the trusted certificates of a subject as it builds a chain:
      // only those are decoded (and then added to the store by the lookup).
      static X509_LOOKUP_METHOD* method = [] {
        // One method table serves the whole process. It holds no instance, so the callback finds
        // its TX509Store through the lookup's method data.
        X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("zarn pending certificates");
        X509_LOOKUP_meth_set_get_by_subject(
            m, [](X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
              auto* self = static_cast<TX509Store*>(X509_LOOKUP_get_method_data(lookup));
              // Requests for other object types, such as CRLs, get "not found".
              X509* found = type == X509_LU_X509 && self && name ? self->DecodeTrustedPendingBySubject(name) : nullptr;
              if (!found || X509_OBJECT_set1_X509(ret, found) != 1) return 0;
              // The store holds the certificate; the answer borrows it, as OpenSSL's own
              // lookups answer (the caller takes its reference).
              X509_free(found);
              return 1;
            });
        return m;
      }();
      // A raw pointer to this object: the lookup must not be used after the destructor has run.
      if (X509_LOOKUP* lookup = X509_STORE_add_lookup(store_, method)) X509_LOOKUP_set_method_data(lookup, this);
    }
    ERR_clear_error();
  }
  return store_;
}

// Climbs from the certificate to its issuers by matching each authority key id with a subject key
// id. An unknown fingerprint gives an empty chain, and a missing issuer ends the chain with what
// was found.
TX509CertificatesChain TX509Store::GetCertificatesChainFromFingerprint(const std::string& fp) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  DecodeAllPending();
  SynLog(sllTrace, FormatStr("GetCertificatesChainFromFingerprint %", fp));
  TX509CertificatesChain chain;
  IX509CertificatePtr current = GetCertificateByFingerprint(fp), first = current, previous;
  while (current) {
    chain.push_back(current);
    std::string aki = current->GetAuthorityKeyId();
    // A self-signed root names its own key and ends the walk. If it has no authority key id, the
    // lookup of an empty id below finds nothing and ends it too.
    if (aki == current->GetSubjectKeyId()) break;
    previous = current;
    current = GetCertificateBySubjectKeyId(aki);
    if (!current || current == first || current == previous) break;
  }
  return chain;
}

// Verifies the first certificate of the chain against the trusted set; the rest of the chain only
// offers intermediates. The lock is held throughout, and OpenSSL may call back into this object on
// the same thread, hence the recursive mutex.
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
  // Expired answers go first, so whatever the lookup below finds is still current.
  for (auto it = verifyCache_.begin(); it != verifyCache_.end();)
    it = it->second.expires <= now ? verifyCache_.erase(it) : std::next(it);
  if (auto it = verifyCache_.find(key); it != verifyCache_.end()) {
    reason = it->second.result.reason;
    certificate = it->second.result.certificate;
    return it->second.result.trusted;
  }

  // Untrusted certificates must be decoded to be offered as intermediates. Trusted ones can stay
  // pending, as the store's lookup fetches them by subject.
  DecodeUntrustedPending();
  // The stack borrows its certificates: no references are taken on push, so chain and all_ must
  // keep them alive until verification ends.
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (const auto& c : chain)
    if (c && c->GetX509() && !IsTrustedFingerprint(c->GetFingerprint(hkSha256)))
      sk_X509_push(untrusted, c->GetX509());
  for (auto& [fp, c] : all_)
    if (!trusted_.count(fp)) sk_X509_push(untrusted, c->GetX509());

  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  bool trusted = false;
  std::string error;
  if (ctx && X509_STORE_CTX_init(ctx, GetX509Store(), leaf->GetX509(), untrusted) == 1) {
    // PARTIAL_CHAIN lets a chain end at any trusted certificate, even an intermediate; without it
    // OpenSSL would insist on a self-signed root.
    unsigned long flags = X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_POLICY_CHECK;
    if (ignoreValidityDates) flags |= X509_V_FLAG_NO_CHECK_TIME;
    X509_STORE_CTX_set_flags(ctx, flags);
    // Allows at most five intermediates between the leaf and the trust anchor.
    X509_STORE_CTX_set_depth(ctx, 5);
    // X509_verify_cert can also return a negative value on an internal error, so only 1 counts as
    // success.
    trusted = X509_verify_cert(ctx) == 1;
    if (!trusted) error = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
    // The context owns this handle, so it has to be used before the context is freed.
    if (X509* cur = X509_STORE_CTX_get_current_cert(ctx))
      certificate = TX509Certificate::CreateFromHandle(cur);
  } else {
    // Must be read before ERR_clear_error below empties the queue.
    error = ossl::LastError();
  }
  X509_STORE_CTX_free(ctx);
  // Frees the stack alone; sk_X509_pop_free would also release certificates that belong to their
  // own objects.
  sk_X509_free(untrusted);
  ERR_clear_error();

  if (trusted)
    reason = certificate ? FormatStr("Trusted cert: \"%\"", certificate->GetSubjectCN()) : "Trusted";
  else if (certificate)
    reason = error + FormatStr(" \"%\" is not a trusted certificate.", certificate->GetSubjectCN());
  else
    reason = error + " is not a trusted certificate.";
  // Refusals are cached as well as acceptances. Times count in days, hence the division: 3600
  // seconds would be 3600 / 86400, about 0.042.
  verifyCache_[key] = CacheEntry{{trusted, reason, certificate}, now + kVerifyCacheSeconds / 86400.0};
  return trusted;
}

TStringArray TX509Store::GetTrustedFingerprints() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  DecodeAllPending();
  TStringArray out;
  for (auto& [fp, c] : trusted_) out.push_back(fp);
  return out;
}

TX509CertificatesChain TX509Store::GetCertificates() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  DecodeAllPending();
  TX509CertificatesChain out;
  for (auto& [fp, c] : all_) out.push_back(c);
  return out;
}

TX509CertificatesChain TX509Store::GetTrustedCertificates() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  DecodeAllPending();
  TX509CertificatesChain out;
  for (auto& [fp, c] : trusted_) out.push_back(c);
  return out;
}

// Decodes at most the one entry asked for and leaves the others pending. The fingerprint is
// compared as given, without folding case.
IX509CertificatePtr TX509Store::GetCertificateByFingerprint(const std::string& fp) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto it = all_.find(fp);
  return it == all_.end() ? DecodePending(fp) : it->second;
}

IX509CertificatePtr TX509Store::GetCertificateBySubjectKeyId(const std::string& keyId) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // The index is built from all_, so nothing may be pending by then. Later additions drop the
  // index through ResetCaches.
  DecodeAllPending();
  if (!keyIndex_) {
    keyIndex_ = std::make_unique<std::map<std::string, IX509CertificatePtr>>();
    for (auto& [fp, c] : all_) {
      std::string ski = c->GetSubjectKeyId();
      if (ski.empty()) continue;
      auto it = keyIndex_->find(ski);
      // When certificates share a key id, the first in fingerprint order stays unless it is
      // outside its validity dates; then the next replaces it. An expired CA thus gives way to its
      // renewal under the same key.
      if (it == keyIndex_->end()) keyIndex_->emplace(ski, c);
      else if (!it->second->IsValidNow()) it->second = c;
    }
  }
  auto it = keyIndex_->find(keyId);
  return it == keyIndex_->end() ? nullptr : it->second;
}

// Returns true only if the store changes: the certificate is new, or a known one becomes trusted.
// Adding it again as untrusted never removes trust.
bool TX509Store::AddCertificate(const IX509CertificatePtr& cert, bool trusted) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!cert || !cert->GetX509()) return false;
  std::string key = cert->GetFingerprint(hkSha256);
  if (all_.count(key) && (!trusted || trusted_.count(key))) return false;
  if (pending_) {
    auto it = pending_->byFingerprint.find(key);
    if (it != pending_->byFingerprint.end()) {
      if (!trusted || it->second.trusted) return false;
      // Takes the entry out of the pending maps, so the fingerprint does not live on both sides.
      DecodePending(key);  // then taken over by the object given, as an added one is
    }
  }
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

// Holding the lock over the loop keeps other threads from seeing half of the list. The result
// counts changes, not the certificates given.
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
  int count = 0;
  // False means the text could not be split as a plain bundle and nothing was stored, so the full
  // PEM reader takes over.
  if (AddBundle(pem, "", firstTrusted, allTrusted, count)) return count;
  return AddCertificates(ChainInitFromPEM(pem), firstTrusted, allTrusted);
}

int TX509Store::AddPemFromFile(const std::string& fileName, bool firstTrusted, bool allTrusted) {
  SynLog(sllTrace, FormatStr("AddPemFromFile %", fileName));
  std::string text = ossl::ReadWholeFile(fileName);
  int count = 0;
  if (AddBundle(text, fileName, firstTrusted, allTrusted, count)) return count;
  TX509CertificatesChain chain = ChainInitFromPEM(text);
  for (auto& c : chain) c->SetFileName(fileName);
  return AddCertificates(chain, firstTrusted, allTrusted);
}

// Files certificates by digest and subject without decoding them. It returns false before touching
// any state; count receives the number of certificates added or newly trusted.
bool TX509Store::AddBundle(const std::string& text, const std::string& fileName, bool firstTrusted,
                           bool allTrusted, int& count) {
  std::vector<crypto_internal::TDerCertificate> certs;
  if (!crypto_internal::SplitCertificateBundle(text, certs)) return false;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!pending_) pending_ = std::make_unique<PendingCertificates>();
  // The same outcomes as AddCertificate's for each: a known certificate counts only
  // when it becomes trusted.
  for (size_t i = 0; i < certs.size(); ++i) {
    bool trusted = allTrusted || (i == 0 && firstTrusted);
    std::string fp = Sha256Hex(certs[i].der);
    if (auto known = all_.find(fp); known != all_.end()) {
      if (!trusted || trusted_.count(fp)) continue;
      trusted_[fp] = known->second;
    } else if (auto it = pending_->byFingerprint.find(fp); it != pending_->byFingerprint.end()) {
      if (!trusted || it->second.trusted) continue;
      // Raising the flag is enough: the subject index does not record trust, and the reset below
      // makes the store notice.
      it->second.trusted = true;
    } else {
      // This copy of the subject must come first, as the next statement moves the string away.
      pending_->bySubject.emplace(certs[i].subject, fp);
      pending_->byFingerprint.emplace(
          fp, PendingCertificates::Entry{std::move(certs[i].der), std::move(certs[i].subject), fileName, trusted, nullptr});
    }
    ++count;
  }
  SynLog(sllTrace, FormatStr("% certificates kept from pemdata", certs.size()));
  if (count > 0) ResetCaches();
  return true;
}

// Answers for pending entries from their flag, without decoding them. Takes no lock itself; the
// caller holds it.
bool TX509Store::IsTrustedFingerprint(const std::string& fp) {
  if (trusted_.count(fp)) return true;
  if (!pending_) return false;
  auto it = pending_->byFingerprint.find(fp);
  return it != pending_->byFingerprint.end() && it->second.trusted;
}

// Moves one entry from the pending maps to all_, and to trusted_ if flagged. The caller must hold
// the lock. Returns null when the key is not pending or the DER does not parse.
IX509CertificatePtr TX509Store::DecodePending(const std::string& key) {
  if (!pending_) return nullptr;
  const std::string fp = key;  // callers may pass the key of the entry erased below
  auto it = pending_->byFingerprint.find(fp);
  if (it == pending_->byFingerprint.end()) return nullptr;
  // The entry is moved out before the erase, which would destroy it.
  PendingCertificates::Entry entry = std::move(it->second);
  pending_->byFingerprint.erase(it);
  for (auto [at, end] = pending_->bySubject.equal_range(entry.subject); at != end; ++at)
    if (at->second == fp) {
      pending_->bySubject.erase(at);
      // The erase invalidated the iterator, so the loop must not advance it.
      break;
    }
  const auto* p = reinterpret_cast<const unsigned char*>(entry.der.data());
  ossl::X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(entry.der.size())));
  if (!x) {
    ERR_clear_error();
    SynLog(sllDebug, FormatStr("Certificate % of % does not decode: left out", fp, entry.fileName));
    // The entry is already erased, so a bad certificate is not tried again and DecodeAllPending
    // still comes to an end.
    return nullptr;
  }
  auto cert = TX509Certificate::CreateFromHandle(x.get());
  cert->SetFileName(entry.fileName);
  // Keyed as read; a decoded one is the same certificate, whatever its digest says.
  all_.emplace(fp, cert);
  if (entry.trusted) {
    trusted_.emplace(fp, cert);
    // Added to the live store instead of resetting it, because this can run inside a verification
    // that is using that store. Cached answers remain, as the certificate already counted as
    // trusted while pending.
    if (store_) X509_STORE_add_cert(store_, cert->GetX509());
  }
  return cert;
}

// Restarts from the first entry each time, since DecodePending erases it; that erase also
// guarantees the loop ends.
void TX509Store::DecodeAllPending() {
  while (pending_ && !pending_->byFingerprint.empty()) DecodePending(pending_->byFingerprint.begin()->first);
}

void TX509Store::DecodeUntrustedPending() {
  if (!pending_) return;
  // Keys are gathered first, because DecodePending erases from the map being walked.
  std::vector<std::string> untrusted;
  for (auto& [fp, e] : pending_->byFingerprint)
    if (!e.trusted) untrusted.push_back(fp);
  for (const auto& fp : untrusted) DecodePending(fp);
}

// Called by OpenSSL during chain building. Returns a borrowed pointer that all_ keeps alive, or
// null if no trusted pending certificate has this subject.
X509* TX509Store::DecodeTrustedPendingBySubject(const X509_NAME* name) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!pending_) return nullptr;
  unsigned char* der = nullptr;
  // With a null buffer OpenSSL allocates one, which is freed after the copy below.
  int n = i2d_X509_NAME(name, &der);
  if (n <= 0) {
    ERR_clear_error();
    return nullptr;
  }
  std::string key(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  // Fingerprints are copied, as decoding the matches changes both pending maps.
  std::vector<std::string> matches;
  for (auto [at, end] = pending_->bySubject.equal_range(key); at != end; ++at)
    if (pending_->byFingerprint.at(at->second).trusted) matches.push_back(at->second);
  if (matches.empty()) {
    // Names equal by content though not byte for byte (case, string types), as
    // OpenSSL compares them.
    for (auto& [fp, e] : pending_->byFingerprint) {
      if (!e.trusted) continue;
      // The decoded name stays in the entry, so later lookups skip this work. A subject that does
      // not parse stays null and is passed over.
      if (!e.name) {
        const auto* p = reinterpret_cast<const unsigned char*>(e.subject.data());
        e.name.reset(d2i_X509_NAME(nullptr, &p, static_cast<long>(e.subject.size())));
      }
      if (e.name && X509_NAME_cmp(name, e.name.get()) == 0) matches.push_back(fp);
    }
    ERR_clear_error();
  }
  X509* first = nullptr;
  // Every match is decoded, not just the one returned: DecodePending puts the others in the store,
  // where OpenSSL can try them as issuers too.
  for (const auto& fp : matches)
    if (auto cert = DecodePending(fp); cert && !first) first = cert->GetX509();
  return first;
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
  // Directory order depends on the file system; sorting makes the load order repeatable. Names
  // equal but for case fall back to byte order, so "A.crt" comes before "a.crt".
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    std::string la = LowerCase(a), lb = LowerCase(b);
    return la != lb ? la < lb : a < b;
  });
  int count = 0;
  for (const auto& name : names)
    count += AddPemFromFile(JoinPath({folder, name}), firstTrusted, allTrusted);
  return count;
}

// Trust of the first certificate applies to each file, not once for the folder.
int TX509Store::AddPemFromDirectory(const std::string& folder, bool firstTrusted,
                                    bool allTrusted) {
  SynLog(sllTrace, FormatStr("AddPemFromDirectory %", folder));
  return AddPemFromFileMask(JoinPath({folder, "*.crt"}), firstTrusted, allTrusted) +
         AddPemFromFileMask(JoinPath({folder, "*.pem"}), firstTrusted, allTrusted);
}

// Drops all that was derived from the certificate set; each part is rebuilt on demand. Without
// this, a cached refusal would outlive the addition of the missing issuer.
void TX509Store::ResetCaches() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  X509_STORE_free(store_);
  store_ = nullptr;
  keyIndex_.reset();
  verifyCache_.clear();
}

}  // namespace zarn
