/*
 * Signs JSON documents and checks such signatures against a certificate store. Both directions
 * turn the document into canonical text through GetSignedJsonContent: SignJson fills in the
 * signer's members on a copy, signs the text built from it and writes the result back, while
 * VerifyJson rebuilds the text from the received document. VerifyJson checks the attribute list
 * and the date first, then looks for the signer's chain in the store or the document, and without
 * one tries the trusted certificates. The checker's store and its record of signers that verified
 * can be used by several threads, under separate locks.
 */
#include "crypto/uzarnsigner.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/format_str.h"
#include "core/names_dates.h"
#include "crypto/canonical_json.h"
#include "crypto/openssl_util.h"

namespace zarn {

namespace {

const char* const kSignature = "signature";
const char* const kSignedAttributes = "signed_attributes";

// The names of signed_attributes (array or "," text); null when absent or null.
bool SignedAttributesOf(const Json& doc, TStringArray& names) {
  auto it = doc.find(kSignedAttributes);
  if (it == doc.end() || it->is_null()) return false;
  names.clear();
  if (it->is_array()) {
    // An entry that is not a string is kept as its JSON text, so the number 5 becomes the name "5"
    // instead of failing the call.
    for (const auto& item : *it) names.push_back(item.is_string() ? item.get<std::string>() : item.dump());
  } else if (it->is_string()) {
    names = StrSplit(it->get_ref<const std::string&>(), ",");
  } else {
    names.push_back(it->dump());
  }
  return true;
}

bool Contains(const TStringArray& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

void AddOnce(TStringArray& names, const std::string& name) {
  if (!Contains(names, name)) names.push_back(name);
}

std::string TextMember(const Json& doc, const char* name) {
  auto it = doc.find(name);
  // A member of another type counts as absent, so callers get "" and need no type check of their
  // own.
  return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// ---- Signed text --------------------------------------------------------------------

std::string GetSignedJsonContent(const Json& doc, const TStringArray* attributes) {
  if (!doc.is_object()) throw EZarnException("A signed JSON document must be an object");
  TStringArray names;
  // The document's own list wins; the argument counts only when the document has none. With
  // neither, or with an empty list, every member except the signature is signed.
  if (!SignedAttributesOf(doc, names) && attributes) names = *attributes;
  static const Json kNull;
  std::vector<std::pair<std::string_view, const Json*>> members;
  if (names.empty()) {
    for (auto it = doc.begin(); it != doc.end(); ++it) members.emplace_back(it.key(), &it.value());
  } else {
    for (const auto& name : names) {
      auto it = doc.find(name);
      // A listed name that the document lacks is signed as null, so giving that member another
      // value later changes the signed text.
      members.emplace_back(name, it == doc.end() ? &kNull : &*it);
    }
  }
  // Sorting by name makes the text independent of the order in the list, and puts equal names side
  // by side, which unique needs. The names "b", "a", "b", "signature" come out as "a", "b". The
  // views point into doc and names, so neither may change before the text is built.
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  members.erase(std::unique(members.begin(), members.end(),
                            [](const auto& a, const auto& b) { return a.first == b.first; }),
                members.end());
  std::string out;
  out.reserve(256);
  out += '{';
  bool first = true;
  for (const auto& [name, value] : members) {
    // The signature cannot cover itself: it does not exist yet while signing, and is present while
    // checking.
    if (name == kSignature) continue;
    if (!first) out += ',';
    first = false;
    AppendCanonicalString(name, out);
    out += ':';
    AppendCanonicalJson(*value, out);
  }
  out += '}';
  return out;
}

// ---- Dates ----------------------------------------------------------------------------

std::string SignatureDateText(TDateTime date) {
  return DateTimeToIsoStr(date, false, false, true);
}

TDateTime ParseSignatureDate(const std::string& text) {
  try {
    return IsoStrToDateTime(text);
  } catch (const EZarnException&) {
    // With a maximum age set, 0 is refused as far too old. Without one, VerifySignature takes it
    // as no date and checks against the current time.
    return 0;
  }
}

// ---- TZarnSigner ----------------------------------------------------------------------

std::shared_ptr<TZarnSigner> TZarnSigner::Create(IPrivateKeyPtr key, TX509CertificatesChain chain) {
  if (chain.empty() && key) {
    TCryptObjectPtr crypt = key->GetCryptObject();
    if (crypt && crypt->cert) {
      auto held = TX509Certificate::CreateFromHandle(crypt->cert);
      // The certificate goes through PEM and is parsed again, so the chain holds its own X509
      // object and not the one inside the key object.
      chain.push_back(TX509Certificate::CreateFromData(held->AsPem()));
    }
  }
  return std::make_shared<TZarnSigner>(std::move(key), std::move(chain));
}

std::string TZarnSigner::Description() {
  if (chain_.empty()) return "Unassigned";
  return FormatStr("% issued by %", chain_[0]->GetSubjectCN(), chain_[0]->GetIssuerName());
}

bool TZarnSigner::CanSignCode() { return !chain_.empty() && chain_[0]->IsCodeSigning(); }

std::string TZarnSigner::SignData(const std::string& data) {
  if (!key_) throw EZarnException("Unable to sign data: no signer key");
  std::string signature;
  if (!key_->Sign(data, signature)) throw EZarnException("Unable to sign data");
  return signature;
}

void TZarnSigner::SignJson(Json& doc, const TStringArray* attributes, bool attributesAsText,
                           TDateTime date, bool withCertificate) {
  if (chain_.empty() || !chain_[0]) throw EZarnException("Unable to sign JSON: the signer has no certificate");
  if (!doc.is_object()) throw EZarnException("A signed JSON document must be an object");
  const IX509CertificatePtr& leaf = chain_[0];
  // Work is done on a copy, so a failure while signing leaves the caller's document as it was.
  Json copy = doc;
  // Set before the names are collected, so the date is in the list when every member is signed. A
  // date of 0 or less means now.
  copy["signature_date"] = SignatureDateText(date > 0 ? date : ossl::NowUtc());

  TStringArray names;
  if (attributes) {
    for (const auto& n : *attributes)
      if (n != kSignature) AddOnce(names, n);
  } else {
    for (auto it = copy.begin(); it != copy.end(); ++it)
      if (it.key() != kSignature) AddOnce(names, it.key());
  }
  copy["signer"] = leaf->GetSubjectCN();
  bool withFingerprint = Contains(names, "signer_fingerprint");
  if (withFingerprint) copy["signer_fingerprint"] = leaf->GetFingerprint(hkSha256);
  else copy.erase("signer_fingerprint");  // a stale one would pick the wrong chain
  // Either the parameter or the attribute list can ask for the certificate. Signing again without
  // a list keeps it too, since the old member is then among the names.
  bool certificate = withCertificate || Contains(names, "signer_certificate");
  if (certificate) {
    copy["signer_certificate"] = ChainAsPem(chain_);
    AddOnce(names, "signer_certificate");
  } else {
    copy.erase("signer_certificate");
  }
  AddOnce(names, "signer");
  AddOnce(names, "signature_date");
  // The list names itself, because VerifyJson refuses a document whose signed_attributes member is
  // not signed.
  AddOnce(names, kSignedAttributes);
  if (attributesAsText) {
    copy[kSignedAttributes] = StrJoin(",", names);
  } else {
    copy[kSignedAttributes] = Json::array();
    for (const auto& n : names) copy[kSignedAttributes].push_back(n);
  }
  // This must come after the last change to a signed member. The copy now carries
  // signed_attributes, so the text is built from the same list a checker will read.
  std::string text = GetSignedJsonContent(copy, &names);
  copy[kSignature] = ossl::Base64Encode(SignData(text));

  for (auto it = copy.begin(); it != copy.end(); ++it) doc[it.key()] = it.value();
  // What the new signature dropped must go from the caller's document too, or a
  // checker would look at the previous signer.
  if (!certificate) doc.erase("signer_certificate");
  if (!withFingerprint) doc.erase("signer_fingerprint");
}

// ---- TZarnSignatureChecker ---------------------------------------------------------

std::shared_ptr<TZarnSignatureChecker> TZarnSignatureChecker::CreateFromPEM(const std::string& pem) {
  auto store = TX509Store::Create();
  store->AddPem(pem, true, false);
  return Create(store);
}

IX509StorePtr TZarnSignatureChecker::Store() {
  // The lock covers creation only; callers get a shared pointer and use the store after it is
  // released.
  std::lock_guard<std::mutex> guard(storeLock_);
  if (!store_) store_ = TX509Store::Create();
  return store_;
}

bool TZarnSignatureChecker::IsTrustedAuthority(const std::string& signedText,
                                               const IX509CertificatePtr& signerCert,
                                               const std::string& signature,
                                               TDateTime signatureDate, std::string& reason,
                                               bool ignoreValidityDates) {
  if (signerCert) {
    if (!signerCert->VerifySignature(signedText, signature, ignoreValidityDates, true, reason,
                                     signatureDate))
      return false;
    // The signer's own trust is judged on its dates; only the signature check above ignores them.
    IX509CertificatePtr at;
    return Store()->IsTrustedCertificate({signerCert}, reason, at, false);
  }
  // The empty signer name means there is no name to prefer, and the certificate that verifies is
  // not remembered.
  return IsTrustedAuthorityOf("", signedText, signature, signatureDate, reason, ignoreValidityDates);
}

bool TZarnSignatureChecker::IsTrustedAuthorityOf(const std::string& signer, const std::string& signedText,
                                                 const std::string& signature, TDateTime signatureDate,
                                                 std::string& reason, bool ignoreValidityDates) {
  auto verifies = [&](const IX509CertificatePtr& cert, std::string& why) {
    return cert->VerifySignature(signedText, signature, ignoreValidityDates, true, why, signatureDate);
  };
  auto found = [&](const IX509CertificatePtr& cert) {
    Authority a{cert, FormatStr("Trusted authority: % (%)", cert->GetSubjectCN(), cert->GetFingerprint(hkSha256))};
    // The reason is copied out before the entry is moved into the map.
    reason = a.reason;
    if (signer.empty()) return true;
    std::lock_guard<std::mutex> guard(authoritiesLock_);
    authorities_[signer] = std::move(a);
    return true;
  };
  // Certificates are only ever added to the store, so one that verified stays trusted.
  std::string why;
  if (!signer.empty()) {
    Authority last;
    {
      // The entry is copied under the lock and verified after it, so a slow signature check does
      // not hold up other threads.
      std::lock_guard<std::mutex> guard(authoritiesLock_);
      if (auto it = authorities_.find(signer); it != authorities_.end()) last = it->second;
    }
    // A remembered certificate only saves the search: it still has to verify this signature, and
    // on failure the full search follows.
    if (last.cert && verifies(last.cert, why)) {
      reason = last.reason;
      return true;
    }
  }
  const TX509CertificatesChain trusted = Store()->GetTrustedCertificates();
  if (!signer.empty())
    for (const auto& cert : trusted)
      if (cert->GetSubjectCN() == signer && verifies(cert, why)) return found(cert);
  // Then every trusted certificate, in the store's order, which also words the refusal.
  std::string all;
  for (const auto& cert : trusted) {
    why.clear();
    if (verifies(cert, why)) return found(cert);
    // Each refused certificate adds one line, its name and why it failed. With no trusted
    // certificates the reason stays empty.
    all += FormatStr("%: %", cert->GetSubjectCN(), why) + "\r\n";
  }
  reason = all;
  return false;
}

bool TZarnSignatureChecker::VerifyJson(const Json& doc, std::string& reason, int64_t maxAgeSeconds,
                                       const TStringArray* requiredAttributes,
                                       bool ignoreValidityDates) {
  TStringArray names;
  // An empty list must be refused here, since GetSignedJsonContent would take it as a request for
  // every member.
  if (!doc.is_object() || !SignedAttributesOf(doc, names) || names.empty()) {
    reason = "Missing signed_attributes information.";
    return false;
  }
  // These are required whatever the caller asks for: an unsigned signer, date or list could be
  // altered without breaking the signature.
  TStringArray required = {"signer", kSignedAttributes, "signature_date"};
  if (requiredAttributes)
    for (const auto& n : *requiredAttributes)
      if (n != kSignature) required.push_back(n);
  for (const auto& n : required) {
    if (!Contains(names, n)) {
      reason = FormatStr("Attribute % must be signed", n);
      return false;
    }
  }
  TDateTime date = ParseSignatureDate(TextMember(doc, "signature_date"));
  if (maxAgeSeconds > 0) {
    TDateTime now = ossl::NowUtc();
    // TDateTime counts days, so 1/1440 is one minute of tolerance for clocks that differ: 30
    // seconds ahead passes, 90 seconds ahead is refused.
    if (date > now + 1.0 / 1440) {
      reason = FormatStr("Signature in the future %", CanonicalDouble(date));
      return false;
    }
    // Days times 86400 gives seconds. With a limit of 60, a signature 90 seconds old is refused.
    if ((now - date) * 86400.0 > static_cast<double>(maxAgeSeconds)) {
      reason = FormatStr("Signature is too old: %. TTL is %s", CanonicalDouble(date), maxAgeSeconds);
      return false;
    }
  }
  IX509StorePtr store = Store();
  // Without a fingerprint member the signer's name is used as the lookup key instead.
  std::string fingerprint = doc.contains("signer_fingerprint") ? TextMember(doc, "signer_fingerprint")
                                                                : TextMember(doc, "signer");
  TX509CertificatesChain chain = store->GetCertificatesChainFromFingerprint(fingerprint);
  // A certificate sent in the document is only a candidate: the chain built from it must still
  // pass the store's trust check below. Text that cannot be loaded counts as no certificate.
  if (chain.empty()) {
    auto it = doc.find("signer_certificate");
    if (it != doc.end() && it->is_string()) {
      try {
        chain = LoadCertificatesFromPEMData(it->get<std::string>());
      } catch (const std::exception&) {
        chain.clear();
      }
    }
  }
  std::string trustText;
  if (!chain.empty()) {
    IX509CertificatePtr at;
    if (!store->IsTrustedCertificate(chain, trustText, at, ignoreValidityDates)) {
      reason = FormatStr("ERROR: Signer % (sha256 %) is not trusted. Reason: %.",
                         chain[0]->GetSubjectCN(), chain[0]->GetFingerprint(hkSha256), trustText);
      return false;
    }
  }
  std::string why;
  bool ok = false;
  try {
    std::string text = GetSignedJsonContent(doc, &names);
    std::string signature;
    // Unreadable Base64 becomes an empty signature, which VerifySignature refuses as a bad
    // parameter.
    if (!ossl::Base64Decode(TextMember(doc, kSignature), signature)) signature.clear();
    ok = chain.empty() ? IsTrustedAuthorityOf(TextMember(doc, "signer"), text, signature, date, why,
                                              ignoreValidityDates)
                       : IsTrustedAuthority(text, chain[0], signature, date, why, ignoreValidityDates);
  } catch (const std::exception& e) {
    why = e.what();
  }
  if (ok) {
    std::string when = SignatureDateText(date);
    // The first 19 characters are "YYYY-MM-DDTHH:MM:SS", without the fraction.
    reason = FormatStr("OK: Signed properly. Signed on:% (UTC) %", when.substr(0, 19), trustText);
  } else {
    reason = FormatStr("ERROR: Signature can not be checked with supplied trusted certificates. Reason: %", why);
  }
  return ok;
}

}  // namespace zarn
