// Splits a PEM bundle of certificates into their DER, checked against the outline
// of a certificate, without OpenSSL's decoding.
#include <cstdint>

#include "crypto/crypto_internal.h"
#include "crypto/openssl_util.h"

namespace zarn::crypto_internal {

namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

// One DER element inside [at, limit) of d, definite and minimal length only.
struct Tlv {
  uint8_t tag = 0;
  size_t start = 0, content = 0, end = 0;
};

bool ReadTlv(std::string_view d, size_t at, size_t limit, Tlv& t) {
  if (limit > d.size() || at >= limit || limit - at < 2) return false;
  t.tag = static_cast<uint8_t>(d[at]);
  if ((t.tag & 0x1f) == 0x1f) return false;  // multi-byte tags have no place in the outline
  size_t len = static_cast<uint8_t>(d[at + 1]), head = 2;
  if (len & 0x80) {
    size_t n = len & 0x7f;
    if (n == 0 || n > 4 || limit - at - 2 < n) return false;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = len << 8 | static_cast<uint8_t>(d[at + 2 + i]);
    if (static_cast<uint8_t>(d[at + 2]) == 0 || len < 0x80) return false;
    head += n;
  }
  if (limit - at - head < len) return false;
  t.start = at;
  t.content = at + head;
  t.end = t.content + len;
  return true;
}

// Certificate ::= SEQUENCE { tbs, algorithm, BIT STRING } and in tbs: [0] version?,
// serial, algorithm, issuer, validity, subject, key, [1]? [2]? [3]?.
bool CertificateOutline(std::string_view d, std::string& subject) {
  Tlv cert, tbs, alg, sig, t;
  if (!ReadTlv(d, 0, d.size(), cert) || cert.tag != 0x30 || cert.end != d.size()) return false;
  if (!ReadTlv(d, cert.content, cert.end, tbs) || tbs.tag != 0x30) return false;
  if (!ReadTlv(d, tbs.end, cert.end, alg) || alg.tag != 0x30) return false;
  if (!ReadTlv(d, alg.end, cert.end, sig) || sig.tag != 0x03 || sig.end != cert.end) return false;
  size_t at = tbs.content;
  if (!ReadTlv(d, at, tbs.end, t)) return false;
  if (t.tag == 0xa0) {
    at = t.end;
    if (!ReadTlv(d, at, tbs.end, t)) return false;
  }
  const uint8_t fields[] = {0x02, 0x30, 0x30, 0x30, 0x30, 0x30};  // serial .. key
  for (size_t i = 0; i < sizeof fields; ++i) {
    if (i > 0 && !ReadTlv(d, at, tbs.end, t)) return false;
    if (t.tag != fields[i]) return false;
    if (i == 4) subject.assign(d.substr(t.start, t.end - t.start));
    at = t.end;
  }
  for (uint8_t last = 0; at < tbs.end; at = t.end) {
    if (!ReadTlv(d, at, tbs.end, t)) return false;
    uint8_t number = t.tag & 0x1f;
    bool known = t.tag == 0x81 || t.tag == 0xa1 || t.tag == 0x82 || t.tag == 0xa2 || t.tag == 0xa3;
    if (!known || number <= last) return false;
    last = number;
  }
  return true;
}

bool Base64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// A line without its end and trailing blanks, as OpenSSL's reader compares them.
std::string_view TrimRight(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

}  // namespace

bool SplitCertificateBundle(std::string_view text, std::vector<TDerCertificate>& out) {
  out.clear();
  bool inside = false, padded = false;
  std::string base64;
  for (size_t at = 0; at < text.size();) {
    size_t stop = text.find('\n', at);
    if (stop == std::string_view::npos) stop = text.size();
    std::string_view line = TrimRight(text.substr(at, stop - at));
    at = stop + 1;
    if (!inside) {
      if (line.substr(0, 10) != "-----BEGIN") continue;
      if (line != kBegin) return false;
      inside = true;
      padded = false;
      base64.clear();
      continue;
    }
    if (line.substr(0, 8) == "-----END") {
      if (line != kEnd) return false;
      TDerCertificate cert;
      if (base64.empty() || !ossl::Base64Decode(base64, cert.der) || !CertificateOutline(cert.der, cert.subject))
        return false;
      out.push_back(std::move(cert));
      inside = false;
      continue;
    }
    if (line.empty()) return false;  // OpenSSL's reader may take it for the end of headers
    for (char c : line) {
      if (c == ' ' || c == '\t' || c == '\r') continue;
      if (c == '=') {
        padded = true;
      } else if (padded || !Base64Char(c)) {
        return false;  // a header line, a stray character, text after the padding
      }
      base64 += c;
    }
  }
  return !inside;
}

}  // namespace zarn::crypto_internal
