/*
 * Puts a text into the signature block of a PE file and reads it back by working on the DER of the
 * SignedData directly. Both directions open the image, fetch its signature block and locate the
 * certificate set as offsets into that DER. Reading decodes the certificates in turn until one has
 * the extension; writing runs the same search first to refuse a second text. It then wraps the
 * text in a new certificate, places it at the end of the set and rebuilds the enclosing headers.
 * The writer does no escaping itself and rejects text with a zero byte.
 */
#include "crypto/exe_stuffing.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/format_str.h"
#include "crypto/openssl_util.h"
#include "platform/file_system.h"
#include "platform/pe_signature_table.h"

namespace zarn {

namespace {

// ---- DER, definite lengths only ------------------------------------------------

struct Tlv {
  // Positions count from the beginning of the text given to ReadTlv, not from the parent element,
  // so elements of different depths can be combined in one substr call.
  uint8_t tag = 0;
  size_t start = 0;    // of the tag
  size_t content = 0;  // of the content
  size_t length = 0;
  size_t End() const { return content + length; }
};

// Reads the header at pos and requires the whole element to end by limit, normally the end of the
// enclosing element. After a false result t may be partly filled and must not be used.
bool ReadTlv(std::string_view der, size_t pos, size_t limit, Tlv& t) {
  if (limit > der.size() || pos >= limit || limit - pos < 2) return false;
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(der[i]); };
  t.tag = byte(pos);
  // Low five bits all set announce a tag number that continues in further bytes, which this reader
  // refuses.
  if ((t.tag & 0x1f) == 0x1f) return false;
  t.start = pos;
  uint8_t l = byte(pos + 1);
  size_t at = pos + 2;
  size_t length = l;
  if (l == 0x80) return false;
  // Long form: the low seven bits count the length bytes that follow. 82 01 2C gives n = 2 and a
  // length of 0x12C = 300. With at most four bytes the value fits in 32 bits.
  if (l > 0x80) {
    size_t n = l & 0x7f;
    if (n > 4 || limit - at < n) return false;
    length = 0;
    for (size_t i = 0; i < n; ++i) length = (length << 8) | byte(at + i);
    at += n;
  }
  // Compared by subtraction because at + length could wrap around where size_t has 32 bits; at is
  // no greater than limit here.
  if (length > limit - at) return false;
  t.content = at;
  t.length = length;
  return true;
}

// Uses the shortest length form, as DER demands: 100 is written as the single byte 64, and 300 as
// 82 01 2C.
std::string DerHeader(uint8_t tag, size_t length) {
  std::string h(1, static_cast<char>(tag));
  if (length < 0x80) {
    h += static_cast<char>(length);
    return h;
  }
  std::string bytes;
  for (size_t v = length; v; v >>= 8) bytes.insert(bytes.begin(), static_cast<char>(v & 0xff));
  h += static_cast<char>(0x80 | bytes.size());
  return h + bytes;
}

// 1.2.840.113549.1.7.2
constexpr std::string_view kSignedDataOid("\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02", 9);
// FindStuff stops after this many certificates, which bounds the decoding done for one file.
constexpr size_t kMaxCertificates = 64;

// Where the certificates of a ContentInfo holding a SignedData lie.
struct SignedDataLayout {
  Tlv info, explicitTag, signedData, certificates;
};

// Descends from the ContentInfo through its [0] wrapper into the SignedData, each step limited by
// the end of its parent. The certificates field is optional in the format; when it is absent the
// result is false, and OpenSignature reports that as no signature.
bool LocateCertificates(std::string_view der, SignedDataLayout& l) {
  Tlv oid, child;
  if (!ReadTlv(der, 0, der.size(), l.info) || l.info.tag != 0x30) return false;
  if (!ReadTlv(der, l.info.content, l.info.End(), oid) || oid.tag != 0x06 ||
      der.substr(oid.content, oid.length) != kSignedDataOid)
    return false;
  if (!ReadTlv(der, oid.End(), l.info.End(), l.explicitTag) || l.explicitTag.tag != 0xa0) return false;
  if (!ReadTlv(der, l.explicitTag.content, l.explicitTag.End(), l.signedData) || l.signedData.tag != 0x30)
    return false;
  size_t pos = l.signedData.content;
  // The fields ahead of the certificates, in their fixed order: version (INTEGER), digest
  // algorithms (SET) and the signed content (SEQUENCE). They are only stepped over.
  for (uint8_t want : {uint8_t{0x02}, uint8_t{0x31}, uint8_t{0x30}}) {
    if (!ReadTlv(der, pos, l.signedData.End(), child) || child.tag != want) return false;
    pos = child.End();
  }
  return ReadTlv(der, pos, l.signedData.End(), l.certificates) && l.certificates.tag == 0xa0;
}

struct Asn1ObjectFree { void operator()(ASN1_OBJECT* o) const { ASN1_OBJECT_free(o); } };
struct OctetFree { void operator()(ASN1_OCTET_STRING* s) const { ASN1_OCTET_STRING_free(s); } };
struct ExtFree { void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); } };

std::unique_ptr<ASN1_OBJECT, Asn1ObjectFree> StuffOid() {
  ossl::EnsureInitialised();
  // The 1 restricts the conversion to dotted numbers, so no lookup by name takes place.
  return std::unique_ptr<ASN1_OBJECT, Asn1ObjectFree>(OBJ_txt2obj(kStuffExtensionOid, 1));
}

// The text of the extension in one certificate's DER; none when it has none.
std::optional<std::string> CertificateStuff(std::string_view der, const ASN1_OBJECT* oid) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // A certificate that OpenSSL cannot decode counts as one without the text, and the search goes
  // on with the next.
  if (!cert) return std::nullopt;
  int at = X509_get_ext_by_OBJ(cert.get(), oid, -1);
  if (at < 0) return std::nullopt;
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_get_ext(cert.get(), at));
  // From here on the extension exists, so unreadable content gives an empty string and not none.
  // StuffExeFile therefore still treats such a file as already stuffed.
  if (!value) return std::string();
  const unsigned char* q = ASN1_STRING_get0_data(value);
  std::unique_ptr<ASN1_OCTET_STRING, OctetFree> inner(d2i_ASN1_OCTET_STRING(nullptr, &q, ASN1_STRING_length(value)));
  if (!inner) return std::string();
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(inner.get())),
                     static_cast<size_t>(ASN1_STRING_length(inner.get())));
}

// The stuffed text among the certificates; none when no certificate has it.
std::optional<std::string> FindStuff(std::string_view der, const SignedDataLayout& l) {
  auto oid = StuffOid();
  if (!oid) return std::nullopt;
  Tlv cert;
  size_t pos = l.certificates.content, count = 0;
  while (pos < l.certificates.End() && count++ < kMaxCertificates &&
         ReadTlv(der, pos, l.certificates.End(), cert)) {
    // The slice begins at the tag, not at the content, since d2i_X509 expects the complete element
    // with its header.
    if (auto text = CertificateStuff(der.substr(cert.start, cert.End() - cert.start), oid.get())) return text;
    pos = cert.End();
  }
  return std::nullopt;
}

void Check(bool ok, const char* what) {
  if (!ok) throw EStuffExe(FormatStr("Unable to make the stuffed data certificate: % %", what, ossl::LastError()));
}

// A self-signed certificate that is never a CA or a signer, holding the text.
std::string DummyCertificate(std::string_view text) {
  ossl::EnsureInitialised();
  ossl::PkeyPtr key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "key");
  ossl::X509Ptr cert(X509_new());
  // The version field counts from zero: 2 stands for X.509 v3, the version that allows extensions.
  Check(cert && X509_set_version(cert.get(), 2), "version");
  unsigned char serial[16];
  Check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clearing the top bit keeps the number positive, and setting the next one keeps the first byte
  // non-zero. The first byte thus lies between 40 and 7F hex, and the serial encodes to exactly 16
  // bytes.
  serial[0] &= 0x7f;
  serial[0] |= 0x40;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial, sizeof serial, nullptr), BN_free);
  Check(bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())), "serial");
  Check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) && X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 86400),
        "dates");
  X509_NAME* name = X509_get_subject_name(cert.get());
  Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("zarn stuffed data"), -1, -1, 0),
        "name");
  Check(X509_set_issuer_name(cert.get(), name) && X509_set_pubkey(cert.get(), key.get()), "issuer");
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                            std::pair{NID_key_usage, "critical,digitalSignature"}}) {
    std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    Check(ext && X509_add_ext(cert.get(), ext.get(), -1), "extension");
  }
  // The text is wrapped twice: inner holds it, and the DER of inner becomes the content of outer,
  // the extension's value. CertificateStuff undoes the layers in the opposite order, so both
  // functions must change together.
  std::unique_ptr<ASN1_OCTET_STRING, OctetFree> inner(ASN1_OCTET_STRING_new()), outer(ASN1_OCTET_STRING_new());
  Check(inner && outer &&
            ASN1_OCTET_STRING_set(inner.get(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size())),
        "data");
  unsigned char* innerDer = nullptr;
  int innerLength = i2d_ASN1_OCTET_STRING(inner.get(), &innerDer);
  Check(innerLength > 0, "data");
  // The result is kept in a variable so that innerDer is released before Check can throw.
  const bool set = ASN1_OCTET_STRING_set(outer.get(), innerDer, innerLength) == 1;
  OPENSSL_free(innerDer);
  Check(set, "data");
  auto oid = StuffOid();
  Check(oid != nullptr, "oid");
  // The 0 makes the extension non-critical, so software that does not know the identifier may
  // ignore it.
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 0, outer.get()));
  Check(ext && X509_add_ext(cert.get(), ext.get(), -1), "data extension");
  // Must follow all other settings, because the signature covers the extensions, names and dates.
  Check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signature");
  unsigned char* der = nullptr;
  int length = i2d_X509(cert.get(), &der);
  Check(length > 0, "encoding");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return out;
}

// The signature block of a file that may carry stuffed data.
platform::PESignatureBlock OpenSignature(const std::string& exe, const platform::PEImage& image,
                                         SignedDataLayout& layout) {
  platform::PESignatureBlock block;
  switch (platform::ReadPESignatureBlock(image, block)) {
    case platform::PESignatureStatus::ok:
      break;
    case platform::PESignatureStatus::notAtEnd:
      throw EStuffExe(FormatStr("Certificate table of % is not at the end of the file", exe));
    case platform::PESignatureStatus::noSignature:
      throw EStuffExe(FormatStr("No signature found in %", exe));
  }
  // On success the layout holds offsets into block.content, so the caller must use it only with
  // the block returned here.
  if (!LocateCertificates(block.content, layout)) throw EStuffExe(FormatStr("No signature found in %", exe));
  return block;
}

}  // namespace

std::string EscapeStuff(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\0') out += "~0";
    else if (c == '~') out += "~~";
    else out += c;
  }
  return out;
}

std::string UnescapeStuff(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A "~" with nothing after it is copied as it is, which also keeps the ++i below within the
    // text.
    if (text[i] != '~' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    ++i;
    // "a~0b~~" becomes a, a zero byte, b and "~". The second character of a pair is consumed here,
    // so it cannot open another pair.
    out += text[i] == '0' ? '\0' : text[i];
  }
  return out;
}

void StuffExeFile(const std::string& exe, const std::string& newExe, std::string_view stuff) {
  platform::FileStatus a, b;
  if (platform::GetFileStatus(exe, a) && platform::GetFileStatus(newExe, b) && a.SameFileAs(b))
    throw EStuffExe(FormatStr("MainFile=NewFile=%", exe));
  if (stuff.empty()) throw EStuffExe(FormatStr("Nothing to Stuff in %", exe));
  // Measured on the escaped text, where a zero byte or a "~" takes two bytes. The bound also keeps
  // the size within the int that DummyCertificate hands to OpenSSL.
  if (stuff.size() > kMaxStuffBytes) throw EStuffExe(FormatStr("Too much data (%) to Stuff within %", stuff.size(), exe));
  if (stuff.find('\0') != std::string_view::npos) throw EStuffExe(FormatStr("Stuff should be pure Text for %", exe));
  platform::PEImage image = platform::PEImage::Open(exe);
  SignedDataLayout l;
  platform::PESignatureBlock block = OpenSignature(exe, image, l);
  const std::string& der = block.content;
  if (FindStuff(der, l)) throw EStuffExe(FormatStr("% is already stuffed", exe));
  const std::string cert = DummyCertificate(stuff);
  // Each enclosing element grows by the certificate; everything else is copied.
  std::string certificates = DerHeader(0xa0, l.certificates.length + cert.size()) +
                             der.substr(l.certificates.content, l.certificates.length) + cert;
  // Built from the inside out, because a header needs the final size of its content and may itself
  // grow: content going from 60000 to 66000 bytes needs three length bytes instead of two. Bytes
  // before and after the replaced element are carried over at each level.
  std::string signedContent = der.substr(l.signedData.content, l.certificates.start - l.signedData.content) +
                              certificates + der.substr(l.certificates.End(), l.signedData.End() - l.certificates.End());
  std::string signedData = DerHeader(0x30, signedContent.size()) + signedContent;
  std::string explicitContent = der.substr(l.explicitTag.content, l.signedData.start - l.explicitTag.content) +
                                signedData + der.substr(l.signedData.End(), l.explicitTag.End() - l.signedData.End());
  std::string explicitTag = DerHeader(0xa0, explicitContent.size()) + explicitContent;
  std::string infoContent = der.substr(l.info.content, l.explicitTag.start - l.info.content) + explicitTag +
                            der.substr(l.explicitTag.End(), l.info.End() - l.explicitTag.End());
  std::string info = DerHeader(0x30, infoContent.size()) + infoContent;
  try {
    platform::WritePEWithSignature(image, block, info, newExe);
  } catch (const std::exception& e) {
    // Gives write failures the same exception type as the checks above. Opening the image happens
    // outside this block, so its exceptions pass through unchanged.
    throw EStuffExe(e.what());
  }
}

std::string Sha256Hex(std::string_view data) {
  ossl::EnsureInitialised();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // An empty result can only mean that the digest failed, as a successful one has 64 characters
  // even for empty data.
  if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr) != 1) return "";
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::optional<std::string> ReadExeStuff(const std::string& exe) {
  platform::PEImage image = platform::PEImage::Open(exe);
  SignedDataLayout l;
  platform::PESignatureBlock block = OpenSignature(exe, image, l);
  return FindStuff(block.content, l);
}

}  // namespace zarn
