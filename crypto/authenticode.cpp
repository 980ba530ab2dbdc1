/*
 * Verifies the signatures embedded in PE executables and in installer packages stored as compound
 * files, and names the signer. Both paths run under RunCheck, which turns a failed step into a
 * status code and a log line. Each path pulls the PKCS#7 blob out of the file, lets
 * ParseIndirectData extract the signed digest, hashes the file and compares. CheckSignedData then
 * verifies the signature over that same content, which is what gives the compared digest its
 * worth, followed by timestamp, chain and usage. TrustSources holds the certificates for one
 * check, and the last functions return built-in constants and render status codes as text.
 */
#include "crypto/authenticode.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "core/jynstrings.h"
#include "core/log_family.h"
#include "crypto/ca_bundles.h"
#include "crypto/openssl_util.h"
#include "platform/compound_file.h"
#include "platform/pe_image.h"
#include "platform/process_info.h"
#include "platform/c_runtime.h"
#include "platform/win_error_names.h"
#include "zarn_trust_data.h"

namespace zarn {

namespace {

// Compared as dotted text through ObjText, so neither has to be registered in OpenSSL's object
// table.
constexpr const char* kSpcIndirectDataOid = "1.3.6.1.4.1.311.2.1.4";
constexpr const char* kRfc3161TimestampOid = "1.3.6.1.4.1.311.3.3.1";

struct Pkcs7Free { void operator()(PKCS7* p) const { PKCS7_free(p); } };
struct SignerInfoFree { void operator()(PKCS7_SIGNER_INFO* s) const { PKCS7_SIGNER_INFO_free(s); } };
struct TstInfoFree { void operator()(TS_TST_INFO* t) const { TS_TST_INFO_free(t); } };
struct StoreFree { void operator()(X509_STORE* s) const { X509_STORE_free(s); } };
struct StoreCtxFree { void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); } };
struct VerifyCtxFree { void operator()(TS_VERIFY_CTX* c) const { TS_VERIFY_CTX_free(c); } };
// Drops one reference per certificate as well as the stack, so each certificate pushed must bring
// a reference of its own.
struct CertStackFree { void operator()(STACK_OF(X509)* s) const { sk_X509_pop_free(s, X509_free); } };
struct AlgorFree { void operator()(X509_ALGOR* a) const { X509_ALGOR_free(a); } };
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Free>;
using SignerInfoPtr = std::unique_ptr<PKCS7_SIGNER_INFO, SignerInfoFree>;
using TstInfoPtr = std::unique_ptr<TS_TST_INFO, TstInfoFree>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, StoreCtxFree>;
using VerifyCtxPtr = std::unique_ptr<TS_VERIFY_CTX, VerifyCtxFree>;
using CertStackPtr = std::unique_ptr<STACK_OF(X509), CertStackFree>;
using AlgorPtr = std::unique_ptr<X509_ALGOR, AlgorFree>;

// A failed step: the status and, for the log, why.
struct Failure {
  // RunCheck hands this to the caller. The steps that return an optional Failure signal success
  // with an empty one.
  uint32_t code;
  std::string why;
};

// The last argument of OBJ_obj2txt asks for digits even where OpenSSL knows a name. The call
// returns the length the full text needs, so 128 or more means it was cut; that, like a null
// object, gives an empty string, which matches neither constant.
std::string ObjText(const ASN1_OBJECT* obj) {
  char buf[128];
  int n = obj ? OBJ_obj2txt(buf, sizeof buf, obj, 1) : -1;
  return n > 0 && n < static_cast<int>(sizeof buf) ? std::string(buf, n) : std::string();
}

// One DER element inside [p, end): its tag and where its content lies.
struct Der {
  int tag = 0;
  // First byte of the header, for decoding the element again as a whole.
  const unsigned char* start = nullptr;
  const unsigned char* content = nullptr;
  long length = 0;
  // One past the content: where the next sibling begins, and the bound for this element's
  // children.
  const unsigned char* next = nullptr;
};

// Accepts a universal element of the expected tag that lies wholly inside the range; out is left
// alone on failure. For the bytes 30 03 02 01 05, content is at offset 2, length is 3 and next is
// at offset 5.
bool ReadDer(const unsigned char* p, const unsigned char* end, int expectedTag, Der& out) {
  if (!p || p >= end) return false;
  const unsigned char* q = p;
  long len = 0;
  int tag = 0, cls = 0;
  int ret = ASN1_get_object(&q, &len, &tag, &cls, end - p);
  // 0x80 is the error flag of ASN1_get_object. Bit 0 marks an indefinite length, which DER forbids
  // and which would leave len without meaning.
  if ((ret & 0x80) || (ret & 1) || cls != V_ASN1_UNIVERSAL || tag != expectedTag) return false;
  // Measured from the end of the header, so that next cannot pass end.
  if (len < 0 || len > end - q) return false;
  out = {tag, p, q, len, q + len};
  return true;
}

// A null md answers false, so the result of AuthenticodeDigest can be passed in untested.
bool DigestOf(const EVP_MD* md, const unsigned char* data, size_t n, std::string& out) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!md || EVP_Digest(data, n, buf, &len, md, nullptr) != 1) return false;
  out.assign(reinterpret_cast<char*>(buf), len);
  return true;
}

// The accepted algorithms. Any other one, MD5 for example, gives null, and so does a null object;
// callers treat null as a failed check.
const EVP_MD* AuthenticodeDigest(const ASN1_OBJECT* algorithm) {
  switch (OBJ_obj2nid(algorithm)) {
    case NID_sha1: return EVP_sha1();
    case NID_sha256: return EVP_sha256();
    case NID_sha384: return EVP_sha384();
    case NID_sha512: return EVP_sha512();
    default: return nullptr;
  }
}

std::optional<time_t> AsnTime(const ASN1_TIME* t) {
  struct tm tm {};
  // ASN1_TIME_to_tm fills in the current time when given null, so a missing time has to be caught
  // first or it would pass for now.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  return platform::UtcEpoch(tm);
}

// SpcIndirectDataContent: SEQUENCE { SpcAttributeTypeAndOptionalValue, DigestInfo }.
struct IndirectData {
  std::string signedContent;  // DER content without the outer tag and length
  // The algorithm named inside the signed content; the file must be hashed with the same one.
  const EVP_MD* md = nullptr;
  // The file digest as the signer recorded it.
  std::string digest;
};

// p7 must have come through SignedDataOf: d is a union, and d.sign is read here without looking at
// the type. On failure out may be partly filled.
std::optional<Failure> ParseIndirectData(PKCS7* p7, IndirectData& out) {
  PKCS7* inner = p7->d.sign ? p7->d.sign->contents : nullptr;
  if (!inner || ObjText(inner->type) != kSpcIndirectDataOid)
    return Failure{kStatusTrustENoSignature, "content is not SPC_INDIRECT_DATA"};
  ASN1_TYPE* value = inner->d.other;
  if (!value || value->type != V_ASN1_SEQUENCE || !value->value.sequence)
    return Failure{kStatusTrustENoSignature, "no SpcIndirectDataContent"};
  // For a SEQUENCE, ASN1_TYPE keeps the whole encoding, header included, so the first ReadDer
  // starts at the outer tag.
  const unsigned char* p = value->value.sequence->data;
  const unsigned char* end = p + value->value.sequence->length;
  Der outer, data, info, alg, digest;
  // Walks the nesting: outer holds data and then info, and info holds alg and then digest. Each
  // child is bounded by its parent's end, so a length that reaches outside fails. The content of
  // data is stepped over unread.
  if (!ReadDer(p, end, V_ASN1_SEQUENCE, outer) ||
      !ReadDer(outer.content, outer.next, V_ASN1_SEQUENCE, data) ||
      !ReadDer(data.next, outer.next, V_ASN1_SEQUENCE, info) ||
      !ReadDer(info.content, info.next, V_ASN1_SEQUENCE, alg) ||
      !ReadDer(alg.next, info.next, V_ASN1_OCTET_STRING, digest))
    return Failure{kStatusTrustENoSignature, "unreadable SpcIndirectDataContent"};
  // PKCS#7 signs the content octets without their header: of an 82-byte element with a 2-byte
  // header, the last 80 bytes are kept for CheckSignedData.
  out.signedContent.assign(reinterpret_cast<const char*>(outer.content), outer.length);
  // d2i moves the pointer it is given, so it gets a copy.
  const unsigned char* ap = alg.start;
  AlgorPtr algorithm(d2i_X509_ALGOR(nullptr, &ap, alg.next - alg.start));
  out.md = algorithm ? AuthenticodeDigest(algorithm->algorithm) : nullptr;
  if (!out.md) return Failure{kStatusTrustEBadDigest, "unknown digest algorithm"};
  out.digest.assign(reinterpret_cast<const char*>(digest.content), digest.length);
  return std::nullopt;
}

std::optional<Failure> CheckImageDigest(const platform::PEImage& image, const IndirectData& indirect) {
  ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), indirect.md, nullptr) != 1)
    return Failure{kStatusTrustEBadDigest, "digest unavailable"};
  // The ranges must arrive in file order and without the parts that signing itself changes;
  // AuthenticodeRanges decides which those are.
  bool read = image.StreamRanges(image.AuthenticodeRanges(), [&](const uint8_t* p, size_t n) {
    EVP_DigestUpdate(ctx.get(), p, n);
  });
  // Tested before the comparison, so that a read error is not reported as a changed image.
  if (!read) return Failure{kStatusCryptEFileError, "read error while hashing"};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  // Size first: comparing len bytes against a shorter stored digest would read past its end.
  if (indirect.digest.size() != len || std::memcmp(indirect.digest.data(), md, len) != 0)
    return Failure{kStatusTrustEBadDigest, "image digest mismatch"};
  return std::nullopt;
}

// Trust anchors and helpers for chain building, read once per check.
class TrustSources {
 public:
  // signatureCerts may be null. Its certificates only help to build a chain; they go to untrusted_
  // and do not become anchors.
  explicit TrustSources(STACK_OF(X509)* signatureCerts) {
    // The host's roots through OpenSSL's hashed folder of the same system set,
    // which loads only the certificates a chain asks for: parsing the whole
    // bundle would cost more than hashing a large image.
    const char* dir = std::getenv(X509_get_default_cert_dir_env());
    // The environment variable wins when it is set and not empty; otherwise OpenSSL's built-in
    // folder is used.
    systemDir_ = dir && *dir ? dir : X509_get_default_cert_dir();
    std::string local;
    // Optional: when the file cannot be read, roots_ stays empty and the system folder alone
    // supplies anchors.
    if (platform::ReadWholeFile(platform::PlatformRoot() + "/certstore/ROOT.pem", local)) Load(local, roots_);
    untrusted_.reset(sk_X509_new_null());
    for (int i = 0; signatureCerts && i < sk_X509_num(signatureCerts); ++i) {
      X509* c = sk_X509_value(signatureCerts, i);
      // The signature keeps its own reference and untrusted_ frees another later, so the count
      // must go up before the push.
      X509_up_ref(c);
      sk_X509_push(untrusted_.get(), c);
    }
    std::vector<ossl::X509Ptr> intermediates;
    // System intermediates help complete chains whose signature does not carry all the links.
    Load(ExportSystemStoreAsPEM("CA"), intermediates);
    for (auto& c : intermediates) sk_X509_push(untrusted_.get(), c.release());
  }

  // Makes a new store per verification, because Rfc3161Time sets a time on its store and gives it
  // away. The caller owns the result, which is null when allocation fails.
  X509_STORE* NewStore() const {
    X509_STORE* store = X509_STORE_new();
    if (!store) return nullptr;
    // The store takes its own reference, so roots_ can serve the next store too.
    for (const auto& c : roots_) X509_STORE_add_cert(store, c.get());
    X509_STORE_load_path(store, systemDir_.c_str());
    // Trouble with an anchor is not reported here; it shows up later as a chain that does not
    // verify. Emptying the queue keeps it out of a later LastError.
    ERR_clear_error();
    return store;
  }
  // Borrowed: valid only while this object lives.
  STACK_OF(X509)* Untrusted() const { return untrusted_.get(); }
  // A new stack with its own references, for TS_VERIFY_CTX, which frees what it is given.
  STACK_OF(X509)* UntrustedCopy() const { return X509_chain_up_ref(untrusted_.get()); }

 private:
  // Appends the certificates found in pem and passes over other objects, such as keys; what out
  // already holds stays.
  static void Load(const std::string& pem, std::vector<ossl::X509Ptr>& out) {
    if (pem.empty()) return;
    ossl::BioPtr bio = ossl::MemBio(pem);
    // One pass: reading block by block is far slower on OpenSSL 3.0.
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
    for (int i = 0; infos && i < sk_X509_INFO_num(infos); ++i) {
      X509_INFO* info = sk_X509_INFO_value(infos, i);
      if (info->x509) {
        out.emplace_back(info->x509);
        // out owns the certificate now; without this the X509_INFO would free it a second time.
        info->x509 = nullptr;
      }
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    ERR_clear_error();
  }
  std::string systemDir_;
  std::vector<ossl::X509Ptr> roots_;
  CertStackPtr untrusted_;
};

// Stricter than the code signing test: a certificate with no extended key usage at all does not
// qualify.
bool HasTimestampUsage(X509* cert) {
  return (X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) && (X509_get_extended_key_usage(cert) & XKU_TIMESTAMP);
}

// Verifies cert's chain to the roots at time t (now when none) with purpose ANY;
// the X509_V_ERR code, X509_V_OK when it verifies.
int VerifyChain(const TrustSources& trust, X509* cert, std::optional<time_t> t) {
  StorePtr store(trust.NewStore());
  // Declared after store, so the context is destroyed first, while the store it points to still
  // exists.
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!store || !ctx || X509_STORE_CTX_init(ctx.get(), store.get(), cert, trust.Untrusted()) != 1)
    return X509_V_ERR_UNSPECIFIED;
  // Usage is left to the callers, which test it with HasTimestampUsage or HasCodeSigningUsage.
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_ANY);
  // Validity is judged at t, so a certificate that has expired since still verifies if it was
  // valid then.
  if (t) X509_STORE_CTX_set_time(ctx.get(), 0, *t);
  int ok = X509_verify_cert(ctx.get());
  int err = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx.get());
  // A failed verification with no recorded error must not read as success.
  if (ok != 1 && err == X509_V_OK) err = X509_V_ERR_UNSPECIFIED;
  ERR_clear_error();
  return err;
}

// An RFC 3161 token over the signer's signature: its time when it verifies.
std::optional<time_t> Rfc3161Time(const ASN1_TYPE* value, const ASN1_OCTET_STRING* signature,
                                  const TrustSources& trust) {
  if (value->type != V_ASN1_SEQUENCE || !value->value.sequence) return std::nullopt;
  const unsigned char* p = value->value.sequence->data;
  Pkcs7Ptr token(d2i_PKCS7(nullptr, &p, value->value.sequence->length));
  if (!token || !PKCS7_type_is_signed(token.get())) return std::nullopt;
  TstInfoPtr tst(PKCS7_to_TS_TST_INFO(token.get()));
  if (!tst) return std::nullopt;
  TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(tst.get());
  X509_ALGOR* alg = TS_MSG_IMPRINT_get_algo(imprint);
  ASN1_OCTET_STRING* expected = TS_MSG_IMPRINT_get_msg(imprint);
  std::string got;
  // The token must vouch for the digest of this very signature; otherwise a token made for another
  // one would lend its time here. The length is compared first, so memcmp stays inside both
  // buffers.
  if (!alg || !expected || !DigestOf(AuthenticodeDigest(alg->algorithm), signature->data, signature->length, got) ||
      got.size() != static_cast<size_t>(expected->length) ||
      std::memcmp(got.data(), expected->data, got.size()) != 0)
    return std::nullopt;
  auto t = AsnTime(TS_TST_INFO_get_time(tst.get()));
  if (!t) return std::nullopt;

  VerifyCtxPtr ctx(TS_VERIFY_CTX_new());
  if (!ctx) return std::nullopt;
  X509_STORE* store = trust.NewStore();
  if (!store) return std::nullopt;
  // The authority's chain is judged at the token's own time, so a timestamp stays usable after the
  // authority's certificate expires.
  X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(store), *t);
  TS_VERIFY_CTX_set_store(ctx.get(), store);  // the context owns both from here
  TS_VERIFY_CTX_set_certs(ctx.get(), trust.UntrustedCopy());
  // Covers the token's signature and its signer's chain; the imprint was already compared above.
  TS_VERIFY_CTX_set_flags(ctx.get(), TS_VFY_SIGNATURE);
  bool ok = TS_RESP_verify_token(ctx.get(), token.get()) == 1;
  ERR_clear_error();
  return ok ? t : std::nullopt;
}

// A legacy counter-signature (a SignerInfo over the signer's signature): its
// signing time when it verifies and its signer chains as a time-stamping authority.
std::optional<time_t> CounterSignatureTime(const ASN1_TYPE* value, const ASN1_OCTET_STRING* signature,
                                           STACK_OF(X509)* certs, const TrustSources& trust) {
  if (value->type != V_ASN1_SEQUENCE || !value->value.sequence) return std::nullopt;
  const unsigned char* p = value->value.sequence->data;
  SignerInfoPtr cs(d2i_PKCS7_SIGNER_INFO(nullptr, &p, value->value.sequence->length));
  // The signed attributes are required, since both the message digest and the signing time come
  // from them.
  if (!cs || !cs->issuer_and_serial || !cs->auth_attr) return std::nullopt;
  // The authority's certificate has to be among the signature's own. The pointer is borrowed from
  // certs and is null when there is no match.
  X509* tsa = X509_find_by_issuer_and_serial(certs, cs->issuer_and_serial->issuer,
                                             cs->issuer_and_serial->serial);
  const EVP_MD* md = AuthenticodeDigest(cs->digest_alg ? cs->digest_alg->algorithm : nullptr);
  ASN1_OCTET_STRING* messageDigest = PKCS7_digest_from_attributes(cs->auth_attr);
  std::string got;
  // The messageDigest attribute ties the counter-signature to the signer's signature bytes, and
  // the signature check below ties the attribute to the authority. Either one alone would prove
  // nothing about this file.
  if (!tsa || !md || !messageDigest || !DigestOf(md, signature->data, signature->length, got) ||
      got.size() != static_cast<size_t>(messageDigest->length) ||
      std::memcmp(got.data(), messageDigest->data, got.size()) != 0)
    return std::nullopt;
  unsigned char* attrs = nullptr;
  // The signature covers the attributes encoded as a SET, not under the implicit tag they carry
  // inside the SignerInfo. PKCS7_ATTR_VERIFY writes that form and keeps the order received;
  // sorting them again could change the signed bytes.
  int attrsLen = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(cs->auth_attr), &attrs,
                               ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
  if (attrsLen <= 0) return std::nullopt;
  ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, X509_get0_pubkey(tsa)) == 1 &&
            EVP_DigestVerify(ctx.get(), cs->enc_digest->data, cs->enc_digest->length, attrs, attrsLen) == 1;
  // Freed before ok is looked at, so both outcomes release it.
  OPENSSL_free(attrs);
  ERR_clear_error();
  if (!ok || !HasTimestampUsage(tsa)) return std::nullopt;
  ASN1_TYPE* st = PKCS7_get_signed_attribute(cs.get(), NID_pkcs9_signingTime);
  std::optional<time_t> t;
  // The attribute may use either ASN.1 time form. Any other type leaves t empty, and then there is
  // no timestamp.
  if (st && st->type == V_ASN1_UTCTIME) t = AsnTime(st->value.utctime);
  if (st && st->type == V_ASN1_GENERALIZEDTIME) t = AsnTime(st->value.generalizedtime);
  // The claimed time is also the time at which the authority's chain must hold.
  if (!t || VerifyChain(trust, tsa, t) != X509_V_OK) return std::nullopt;
  return t;
}

// The time of the first timestamp that verifies, among the unsigned attributes.
std::optional<time_t> TimestampTime(PKCS7_SIGNER_INFO* si, STACK_OF(X509)* certs, const TrustSources& trust) {
  // These attributes lie outside what the signer signed, so each candidate has to prove itself
  // before its time counts.
  STACK_OF(X509_ATTRIBUTE)* attrs = si->unauth_attr;
  for (int i = 0; attrs && i < sk_X509_ATTRIBUTE_num(attrs); ++i) {
    X509_ATTRIBUTE* attr = sk_X509_ATTRIBUTE_value(attrs, i);
    const ASN1_OBJECT* obj = X509_ATTRIBUTE_get0_object(attr);
    // Only the first value of an attribute is looked at.
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attr, 0);
    if (!value) continue;
    std::optional<time_t> t;
    if (ObjText(obj) == kRfc3161TimestampOid)
      t = Rfc3161Time(value, si->enc_digest, trust);
    else if (OBJ_obj2nid(obj) == NID_pkcs9_countersignature)
      t = CounterSignatureTime(value, si->enc_digest, certs, trust);
    // A timestamp that fails is passed over, so a later one can still count. If none verifies, the
    // empty answer makes VerifyChain use the current time.
    if (t) return t;
  }
  return std::nullopt;
}

// Folds OpenSSL's chain errors into a few Windows statuses. Those not listed, a missing issuer for
// instance, become kStatusCertEChaining. 0 is kept for success, so the result can be tested
// directly.
uint32_t ChainStatus(int err) {
  switch (err) {
    case X509_V_OK: return 0;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: return kStatusCertEExpired;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED: return kStatusCertEUntrustedRoot;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED: return kStatusTrustEBasicConstraints;
    case X509_V_ERR_INVALID_PURPOSE: return kStatusCertEWrongUsage;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE: return kStatusTrustECertSignature;
    default: return kStatusCertEChaining;
  }
}

// Without an EKU the leaf may sign anything, as on Windows.
bool HasCodeSigningUsage(X509* cert) {
  uint32_t flags = X509_get_extension_flags(cert);
  // Each extension can refuse only when it is present. The anyExtendedKeyUsage entry counts as
  // code signing as well.
  if ((flags & EXFLAG_XKUSAGE) && !(X509_get_extended_key_usage(cert) & (XKU_CODE_SIGN | XKU_ANYEKU)))
    return false;
  if ((flags & EXFLAG_KUSAGE) && !(X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE)) return false;
  return true;
}

// The first of CN, OU, O and emailAddress, then the first rfc822Name of the SAN.
std::string SimpleDisplayName(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    int at = X509_NAME_get_index_by_NID(subject, nid, -1);
    // An absent attribute, or one that does not convert to UTF-8, moves the search on. One that is
    // present but empty ends it with an empty name, because the test below is for n < 0.
    if (at < 0) continue;
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
    if (n < 0) continue;
    std::string name(reinterpret_cast<char*>(utf8), n);
    OPENSSL_free(utf8);
    return name;
  }
  std::string email;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type == GEN_EMAIL) {
      email.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.rfc822Name)),
                   ASN1_STRING_length(gn->d.rfc822Name));
      break;
    }
  }
  GENERAL_NAMES_free(names);
  return email;
}

// Null unless the blob decodes as SignedData with a body. Bytes after the structure are ignored,
// which lets through the padding at the end of a certificate table entry.
Pkcs7Ptr SignedDataOf(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
  if (!p7 || !PKCS7_type_is_signed(p7.get()) || !p7->d.sign) return nullptr;
  return p7;
}

// What follows a matching content digest, for executables and installers alike:
// one SignerInfo, its certificate among the signature's, its signature over the
// content, a timestamp, the chain to the roots and the usage.
std::optional<Failure> CheckSignedData(PKCS7* p7, const IndirectData& indirect, X509*& signerOut) {
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7);
  // With several signers the outcome would depend on which one was picked.
  if (!infos || sk_PKCS7_SIGNER_INFO_num(infos) != 1)
    return Failure{kStatusTrustENoSignature, "not exactly one SignerInfo"};
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(infos, 0);
  STACK_OF(X509)* certs = p7->d.sign->cert;
  // Borrowed from p7, and so is signerOut: both are valid only while p7 lives.
  X509* signer = certs && si->issuer_and_serial
                     ? X509_find_by_issuer_and_serial(certs, si->issuer_and_serial->issuer,
                                                      si->issuer_and_serial->serial)
                     : nullptr;
  if (!signer) return Failure{kStatusTrustENoSignerCert, "signer certificate not in the signature"};
  // OpenSSL 3.0 copies a memory BIO given as content and never frees the copy when the
  // signer's digest cannot be set up; behind a filter, ours is read in place.
  ossl::BioPtr content(BIO_push(BIO_new(BIO_f_null()), ossl::MemBio(indirect.signedContent).release()));
  // Checks just the signature over the content. The flags leave out the chain, which VerifyChain
  // handles below once the signing time is known, and keep the bytes from being converted as text.
  int verified = PKCS7_verify(p7, nullptr, nullptr, content.get(), nullptr,
                              PKCS7_NOVERIFY | PKCS7_NOCHAIN | PKCS7_BINARY);
  if (verified != 1) return Failure{kStatusTrustEBadDigest, "signer signature: " + ossl::LastError()};

  // Built after the signature has verified, so a bad one ends the check before certificate files
  // are read.
  TrustSources trust(certs);
  std::optional<time_t> at = TimestampTime(si, certs, trust);
  // Without a timestamp, at is empty and the chain is checked as of now, so an expired certificate
  // gives kStatusCertEExpired even for an unchanged file.
  if (uint32_t status = ChainStatus(VerifyChain(trust, signer, at)))
    return Failure{status, "signer chain"};
  if (!HasCodeSigningUsage(signer)) return Failure{kStatusCertEWrongUsage, "signer is not for code signing"};
  signerOut = signer;
  return std::nullopt;
}

// SHA-1 serves as an identifier here, taken over the certificate's DER form: 20 bytes, so 40 hex
// digits.
std::string Sha1Thumbprint(X509* cert) {
  unsigned char sha1[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  X509_digest(cert, EVP_sha1(), sha1, &len);
  return HexLower(sha1, len);
}

// The executable path. The two output strings are set only after the last step has passed.
std::optional<Failure> Check(const std::string& fileName, std::string& signerName, std::string& thumbprint) {
  platform::PEImage image = platform::PEImage::Open(fileName);
  if (image.Status() == platform::PEStatus::unreadable)
    return Failure{kStatusCryptEFileError, "cannot open the file"};
  if (!image.Ok()) return Failure{kStatusTrustESubjectFormUnknown, "not a PE image"};

  // Certificate 0 of the table, as ImageGetCertificateData would give it.
  auto certificates = image.Certificates();
  if (certificates.empty()) return Failure{kStatusTrustENoSignature, "no certificate table"};
  const platform::PEWinCertificate& entry = certificates.front();
  if (entry.revision != platform::kWinCertRevision2 || entry.type != platform::kWinCertTypePkcsSignedData)
    return Failure{kStatusTrustENoSignature, "certificate 0 is not PKCS#7 SignedData"};
  // The entry's length counts its own 8-byte header, so an entry of 1000 bytes holds a blob of
  // 992, starting 8 bytes in.
  std::string der(entry.length - 8, '\0');
  if (!image.Read(entry.offset + 8, der.size(), der.data()))
    return Failure{kStatusCryptEFileError, "cannot read the certificate table"};
  Pkcs7Ptr p7 = SignedDataOf(der);
  if (!p7) return Failure{kStatusTrustENoSignature, "unreadable PKCS#7"};

  IndirectData indirect;
  if (auto f = ParseIndirectData(p7.get(), indirect)) return f;
  if (auto f = CheckImageDigest(image, indirect)) return f;
  X509* signer = nullptr;
  if (auto f = CheckSignedData(p7.get(), indirect, signer)) return f;
  signerName = SimpleDisplayName(signer);
  thumbprint = Sha1Thumbprint(signer);
  return std::nullopt;
}

// ---- Installer packages ------------------------------------------------------------

// A stream name as stored: UTF-16LE of an ASCII text.
std::string Utf16Name(const char* ascii) {
  std::string out;
  // Low byte first: 'D' becomes 44 00. The braces append two characters, where a string literal
  // would stop at the zero.
  for (const char* c = ascii; *c; ++c) out += {*c, '\0'};
  return out;
}

const std::string& SignatureStreamName() {
  // The literal is split because D is a hex digit and would otherwise be read as part of the
  // escape.
  static const std::string name = Utf16Name("\x05" "DigitalSignature");
  return name;
}

const std::string& ExtendedSignatureStreamName() {
  static const std::string name = Utf16Name("\x05" "MsiDigitalSignatureEx");
  return name;
}

// A storage's children in the order both installer digests take them: by stored
// name, bytewise, with the terminating zero (a prefix comes first). At the root
// the signature streams are left out.
std::vector<const platform::CfbEntry*> HashedChildren(const platform::CompoundFile& file,
                                                      const platform::CfbEntry& storage, bool root) {
  const auto& entries = file.Entries();
  std::vector<const platform::CfbEntry*> children;
  for (uint32_t i : storage.children) {
    const platform::CfbEntry& child = entries[i];
    // A signature cannot be covered by the digest it contains. Deeper down the same names are
    // ordinary content and are hashed.
    if (root && (child.name == SignatureStreamName() || child.name == ExtendedSignatureStreamName())) continue;
    children.push_back(&child);
  }
  std::sort(children.begin(), children.end(), [](const platform::CfbEntry* a, const platform::CfbEntry* b) {
    // Compares raw UTF-16LE bytes, not characters: U+0141 (41 01) sorts before U+0042 (42 00).
    // With the zeros added, "A" is 41 00 00 00 and comes before "AB", 41 00 42 00.
    return a->name + std::string(2, '\0') < b->name + std::string(2, '\0');
  });
  return children;
}

// The installer digest: each stream's bytes, each sub-storage the same way, then
// the storage's class id.
bool HashStorage(const platform::CompoundFile& file, const platform::CfbEntry& storage, bool root,
                 EVP_MD_CTX* ctx, int depth) {
  // Bounds the recursion. The root is depth 0, so 65 levels pass; beyond that the caller reports a
  // read error.
  if (depth > 64) return false;
  for (const platform::CfbEntry* child : HashedChildren(file, storage, root)) {
    // Entries that are neither streams nor storages add nothing to the digest.
    if (child->type == platform::CfbType::stream) {
      if (!file.ReadStream(*child, [&](const uint8_t* p, size_t n) { EVP_DigestUpdate(ctx, p, n); })) return false;
    } else if (child->type == platform::CfbType::storage) {
      if (!HashStorage(file, *child, false, ctx, depth + 1)) return false;
    }
  }
  // Comes after the children, so a sub-storage's class id enters the digest before its next
  // sibling.
  EVP_DigestUpdate(ctx, storage.clsid.data(), storage.clsid.size());
  return true;
}

// One entry's part of the metadata digest: the name (not the root's), the class id
// of a storage or the low 32 bits of a stream's size, the state bits, and the two
// times (not the root's).
void HashMetadata(const platform::CfbEntry& entry, EVP_MD_CTX* ctx) {
  const bool isRoot = entry.type == platform::CfbType::root;
  if (!isRoot) EVP_DigestUpdate(ctx, entry.name.data(), entry.name.size());
  if (entry.type == platform::CfbType::stream) {
    const uint32_t size = static_cast<uint32_t>(entry.size);
    // Spelled out byte by byte, so the digest does not depend on the host's byte order: size
    // 0x1234 gives 34 12 00 00.
    const uint8_t le[4] = {uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16), uint8_t(size >> 24)};
    EVP_DigestUpdate(ctx, le, sizeof le);
  } else {
    EVP_DigestUpdate(ctx, entry.clsid.data(), entry.clsid.size());
  }
  EVP_DigestUpdate(ctx, entry.stateBits.data(), entry.stateBits.size());
  if (!isRoot) {
    EVP_DigestUpdate(ctx, entry.created.data(), entry.created.size());
    EVP_DigestUpdate(ctx, entry.modified.data(), entry.modified.size());
  }
}

// The metadata digest that MsiDigitalSignatureEx holds: the storage, then its
// children in digest order, sub-storages depth first.
bool HashStorageMetadata(const platform::CompoundFile& file, const platform::CfbEntry& storage, bool root,
                         EVP_MD_CTX* ctx, int depth) {
  if (depth > 64) return false;
  // Here a storage's own part comes before its children, the reverse of HashStorage; swapping the
  // order would change the digest.
  HashMetadata(storage, ctx);
  for (const platform::CfbEntry* child : HashedChildren(file, storage, root)) {
    if (child->type == platform::CfbType::stream) {
      HashMetadata(*child, ctx);
    } else if (child->type == platform::CfbType::storage) {
      if (!HashStorageMetadata(file, *child, false, ctx, depth + 1)) return false;
    }
  }
  return true;
}

// The subject's CN, else its O, else "".
std::string ShortName(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  for (int nid : {NID_commonName, NID_organizationName}) {
    int at = X509_NAME_get_index_by_NID(subject, nid, -1);
    if (at < 0) continue;
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
    if (n < 0) continue;
    std::string name(reinterpret_cast<char*>(utf8), n);
    OPENSSL_free(utf8);
    return name;
  }
  return "";
}

std::optional<Failure> CheckMsi(const std::string& fileName, std::string& signerName, std::string& thumbprint) {
  platform::CompoundFile file = platform::CompoundFile::Open(fileName);
  if (file.Status() == platform::CfbStatus::unreadable) return Failure{kStatusCryptEFileError, "cannot open the file"};
  if (file.Status() != platform::CfbStatus::ok) return Failure{kStatusTrustESubjectFormUnknown, "not a compound file"};
  const auto& entries = file.Entries();
  const platform::CfbEntry* stream = nullptr;
  const platform::CfbEntry* extended = nullptr;
  // Only direct children of entry 0, taken as the root, are searched, the same level at which
  // HashedChildren leaves these names out.
  for (uint32_t i : entries[0].children) {
    if (entries[i].type != platform::CfbType::stream) continue;
    if (entries[i].name == SignatureStreamName()) stream = &entries[i];
    if (entries[i].name == ExtendedSignatureStreamName()) extended = &entries[i];
  }
  if (!stream) return Failure{kStatusTrustENoSignature, "no DigitalSignature stream"};
  std::string der;
  if (!file.ReadStream(*stream, der, uint64_t{16} << 20))
    return Failure{kStatusCryptEFileError, "cannot read the signature stream"};
  Pkcs7Ptr p7 = SignedDataOf(der);
  if (!p7) return Failure{kStatusTrustENoSignature, "unreadable PKCS#7"};
  IndirectData indirect;
  if (auto f = ParseIndirectData(p7.get(), indirect)) return f;

  // One context serves both digests below, each with the algorithm the signature names.
  ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), indirect.md, nullptr) != 1)
    return Failure{kStatusTrustEBadDigest, "digest unavailable"};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (extended) {
    // The extended signature: the metadata digest is stored, and prefixed to the content.
    std::string stored;
    if (!file.ReadStream(*extended, stored, EVP_MAX_MD_SIZE)) return Failure{kStatusTrustEBadDigest, "bad MsiDigitalSignatureEx"};
    if (!HashStorageMetadata(file, entries[0], true, ctx.get(), 0))
      return Failure{kStatusCryptEFileError, "read error while hashing"};
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    // This shows only that names, sizes and times agree with the stored value. The stored value
    // itself is vouched for by the installer digest further down.
    if (stored.size() != len || std::memcmp(stored.data(), md, len) != 0)
      return Failure{kStatusTrustEBadDigest, "installer metadata digest mismatch"};
    // A finished context has to be set up again before it can take the second digest.
    if (EVP_DigestInit_ex(ctx.get(), indirect.md, nullptr) != 1) return Failure{kStatusTrustEBadDigest, "digest unavailable"};
    // HashedChildren leaves the extended stream out, so feeding its value in here is what ties it
    // to the signed digest. It must go in ahead of the content.
    EVP_DigestUpdate(ctx.get(), stored.data(), stored.size());
  }
  if (!HashStorage(file, entries[0], true, ctx.get(), 0)) return Failure{kStatusCryptEFileError, "read error while hashing"};
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  if (indirect.digest.size() != len || std::memcmp(indirect.digest.data(), md, len) != 0)
    return Failure{kStatusTrustEBadDigest, "installer digest mismatch"};

  X509* signer = nullptr;
  if (auto f = CheckSignedData(p7.get(), indirect, signer)) return f;
  signerName = ShortName(signer);
  thumbprint = Sha1Thumbprint(signer);
  return std::nullopt;
}

// Never raises: a failure is its status code, logged with why.
uint64_t RunCheck(const char* what, std::optional<Failure> (*check)(const std::string&, std::string&, std::string&),
                  const std::string& fileName, std::string& signerName, std::string& thumbprint) {
  // Cleared here and again on failure, so a nonzero result comes with neither name nor thumbprint,
  // even if the check stopped halfway.
  signerName.clear();
  thumbprint.clear();
  std::optional<Failure> failure;
  try {
    ossl::EnsureInitialised();
    failure = check(fileName, signerName, thumbprint);
  } catch (const std::exception& e) {
    // An exception has no status of its own, so it counts as a file error and its text goes to the
    // log.
    failure = Failure{kStatusCryptEFileError, e.what()};
  }
  // The queue belongs to the thread; leftovers would surface in a later, unrelated LastError.
  ERR_clear_error();
  if (!failure) return 0;
  signerName.clear();
  thumbprint.clear();
  SynLog(sllDebug, std::string(what) + " " + fileName + ": " + WinErrorCodeText(failure->code) + " " + failure->why);
  return failure->code;
}

}  // namespace

// Answers 0 when the signature verifies. That does not say the signer is an expected one:
// TrustedSignerThumbprints is not consulted, so comparing the thumbprint is up to the caller.
uint64_t CheckExeSigningCertificate(const std::string& fileName, std::string& signerName,
                                    std::string& thumbprint) {
  return RunCheck("CheckExeSigningCertificate", Check, fileName, signerName, thumbprint);
}

// Same contract for installer packages, except that the name comes from ShortName.
uint64_t CheckMsiSignature(const std::string& fileName, std::string& signerName, std::string& thumbprint) {
  return RunCheck("CheckMsiSignature", CheckMsi, fileName, signerName, thumbprint);
}

// The macro expands to the elements of the list, so each call builds a new array.
TStringArray TrustedSignerThumbprints() { return {ZARN_TRUSTED_SIGNER_ROWS}; }

std::string CodeSigningJynPEM() { return ZARN_CODE_SIGNING_PEM_TEXT; }

std::string WinErrorCodeName(uint64_t code) {
  // Tested before the cast, which would otherwise look up 0x100000005 as 5.
  if (code > 0xFFFFFFFFu) return "";
  std::string out;
  // A code may have several names; they are joined with commas and no spaces.
  for (const auto& name : platform::WinErrorNames(static_cast<uint32_t>(code))) {
    if (!out.empty()) out += ",";
    out += name;
  }
  return out;
}

std::string WinErrorCodeText(uint64_t code) {
  std::string names = WinErrorCodeName(code);
  // A code without a name gives an empty text, not a bare number, so the log line of RunCheck then
  // shows only the reason.
  if (names.empty()) return "";
  char hex[24];
  // Padded to eight digits: 5 prints as 00000005. A code that has a name fits 32 bits, so the
  // buffer has room to spare.
  std::snprintf(hex, sizeof hex, "%08llX", static_cast<unsigned long long>(code));
  return "$" + std::string(hex) + " (" + names + ")";
}

}  // namespace zarn
