// zarnlicences: ciphers, keys, certificates and random values.
#include <openssl/crypto.h>

#include <map>
#include <memory>
#include <mutex>
#include <random>

#include "core/format_str.h"
#include "core/random_password.h"
#include "crypto/aes_cipher.h"
#include "crypto/authenticode.h"
#include "crypto/ca_bundles.h"
#include "crypto/openssl_util.h"
#include "crypto/uzarncrypto.h"
#include "platform/clock.h"
#include "python/uPythonClass.h"
#include "python/upyzarnlicences.h"
#include "python/zarnlicences_internal.h"

namespace zarn {

// Packs 32 bits of Unix seconds, 16 bits of appId_ and a 15-bit counter into one number. With
// lastTime_ 1, appId_ 100 and counter_ 2 that gives 2147483648 + 3276800 + 2 = 2150760450. Bit 63
// stays clear, so ids are not negative, and they keep rising until the seconds outgrow 32 bits.
int64_t TMonotonicIdGenerator::Next() {
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t now = platform::CurrentClock().UnixMs() / 1000;
  // A later second restarts the counter. When the clock stands still or steps back, lastTime_ is
  // kept and the counter rises instead, so the order of the ids does not depend on the clock going
  // forward.
  if (now > lastTime_) {
    lastTime_ = now;
    counter_ = 0;
  } else if (computed_ > 0) {
    ++collisions_;
    // The counter covers 0 to 32767; one more would spill into the appId_ bits. The next second is
    // borrowed instead, which puts lastTime_ ahead of the clock, and later calls go on counting
    // there until the clock has passed it.
    if (++counter_ > 0x7fff) {
      ++lastTime_;
      counter_ = 0;
    }
  }
  ++computed_;
  return ((lastTime_ & 0xffffffffLL) << 31) | (static_cast<int64_t>(appId_) << 15) | counter_;
}

// Takes the same lock as Next, so the four figures belong to one moment. A call counts as a
// collision when it had to reuse or borrow a second, not when two ids were equal.
TMonotonicIdGenerator::Stats TMonotonicIdGenerator::GetStats() {
  std::lock_guard<std::mutex> lock(mutex_);
  return {appId_, computed_, collisions_, lastTime_};
}

namespace zl {

namespace {

// Wipes a native copy of a secret at the end of the call.
struct TWiped {
  std::string text;
  ~TWiped() {
    // OPENSSL_cleanse is used because the compiler may drop a plain memset on memory that is about
    // to be freed.
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

// A parse failure raises ValueError with Text instead of the runtime's TypeError.
template <typename... Out>
void ParseOrValueError(const char* text, PPyObject args, PPyObject kwargs, const char* format,
                       const char* const* keywords, Out*... out) {
  try {
    PyParseArgs(args, kwargs, format, keywords, out...);
  } catch (const EPyErrorPending&) {
    // The runtime's error has to go before the new one is set. The same exception is then
    // rethrown, since it means that a Python error is pending, which is still true.
    Py().PyErr_Clear();
    Py().PyErr_SetString(*Py().PyExc_ValueError, text);
    throw;
  }
}

// Leaves out null when no IV was given, which the cipher calls can tell apart from a supplied one.
// Otherwise out points into hold, so the caller must keep hold alive and unchanged for as long as
// it uses out.
std::string OptionalIv(const TPyBuffer& iv, const std::string*& out, std::string& hold) {
  out = nullptr;
  if (iv.Given()) {
    hold = iv.Str();
    out = &hold;
  }
  return hold;
}

// Finds or makes the generator of an application id. The id is cut to 16 bits, so 65636 and 100
// share one generator. The map's lock covers the lookup alone; the reference stays valid
// afterwards because entries are not erased and each generator sits in its own heap block.
TMonotonicIdGenerator& Generator(int appId) {
  static std::mutex m;
  // Held by a plain pointer, so no destructor runs at process exit while another thread may still
  // be asking for an id.
  static auto* all = new std::map<uint16_t, std::unique_ptr<TMonotonicIdGenerator>>;
  std::lock_guard<std::mutex> lock(m);
  auto& g = (*all)[static_cast<uint16_t>(appId)];
  if (!g) g = std::make_unique<TMonotonicIdGenerator>(static_cast<uint16_t>(appId));
  return *g;
}

// Shared body of the two PKCS7 functions. The format string differs only in the name and signature
// text that parse errors show; both directions must get the same key, iv, salt and round for the
// data to come back.
PPyObject AesPkcs7(bool encrypt, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"data", "key", "iv", "salt", "round", nullptr};
  TPyBuffer data, key, iv;
  const char* salt = kAesDefaultSalt;
  int rounds = kAesDefaultRounds;
  PyParseArgs(args, kwargs,
              encrypt ? "s*s*|z*zi:encrypt_aes_pkcs7(data: bytes, key: bytes, iv: bytes=None, salt: str='qelo', round: int=10000) -> bytes"
                      : "s*s*|z*zi:decrypt_aes_pkcs7(data: bytes, key: bytes, iv: bytes=None, salt: str='qelo', round: int=10000) -> bytes",
              kw, &data, &key, &iv, &salt, &rounds);
  TWiped password{key.Str()};
  std::string ivText;
  const std::string* ivp;
  OptionalIv(iv, ivp, ivText);
  // Passing None for salt gives an empty salt, while leaving the argument out keeps
  // kAesDefaultSalt.
  const std::string saltText = salt ? salt : "";
  if (encrypt) return Bytes(AesPkcs7Encrypt(data.Str(), password.text, ivp, saltText, rounds));
  // Decrypted text goes through TWiped so that the native buffer is cleared once Bytes has built
  // the Python object, also when building it throws.
  TWiped clear{AesPkcs7Decrypt(data.Str(), password.text, ivp, saltText, rounds)};
  return Bytes(clear.text);
}

PPyObject AesCbc(bool encrypt, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"data", "key", "iv", nullptr};
  TPyBuffer data, key, iv;
  PyParseArgs(args, kwargs,
              encrypt ? "s*s*|z*:encrypt_aes_cbc(data: bytes, key: bytes, iv: bytes=None) -> bytes"
                      : "s*s*|z*:decrypt_aes_cbc(data: bytes, key: bytes, iv: bytes=None) -> bytes",
              kw, &data, &key, &iv);
  TWiped rawKey{key.Str()};
  std::string ivText;
  const std::string* ivp;
  OptionalIv(iv, ivp, ivText);
  if (encrypt) {
    // Written into the answer itself: bulk data is copied neither in nor out.
    const size_t size = AesCbcCtsEncryptedSize(data.Size(), ivp != nullptr);
    // A null source makes a bytes object with unset contents. Filling it in place is allowed only
    // because no other code has seen it yet. The size depends on whether an IV was given, so it
    // must come from the same ivp that the encryption uses.
    PyRef out(Py().PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    char* at = nullptr;
    Py_ssize_t length = 0;
    if (!out || Py().PyBytes_AsStringAndSize(out.get(), &at, &length) < 0) throw EPyErrorPending();
    AesCbcCtsEncryptInto(data.View(), rawKey.text, ivp, reinterpret_cast<unsigned char*>(at));
    // Hands the reference to the caller. Until this point PyRef frees the object if the encryption
    // throws.
    return out.release();
  }
  TWiped clear{AesCbcCtsDecrypt(data.View(), rawKey.text, ivp)};
  return Bytes(clear.text);
}

// Parses the single plen argument. An omitted argument leaves n untouched, which is how the
// fallback gets through; the default written in the format text is only for the reader and must be
// kept equal to it.
int OptionalLength(PPyObject args, PPyObject kwargs, const char* format, int fallback) {
  static const char* const kw[] = {"plen", nullptr};
  int n = fallback;
  PyParseArgs(args, kwargs, format, kw, &n);
  return n;
}

}  // namespace

PPyObject GetCodeSigningJynPem(PPyObject, PPyObject, PPyObject) { return Bytes(CodeSigningJynPEM()); }

// Signs data and returns the signature in Base64. A key that does not load, a wrong password and a
// failed signature all end in the same ValueError, so the caller cannot tell them apart.
PPyObject RsaSign(PPyObject, PPyObject args, PPyObject) {
  static const char* const kw[] = {"rsakeypem", "password", "data", nullptr};
  TPyBuffer pem, password, data;
  ParseOrValueError("Bad arguments. Must be rsakeypem, password, data: bytes -> bytes", args, nullptr,
                    "s*s*s*:rsa_sign(rsakeypem: bytes, password: bytes, data: bytes) -> bytes", kw, &pem,
                    &password, &data);
  TWiped keyPem{pem.Str()}, pass{password.Str()};
  std::string signature;
  bool ok = false;
  try {
    auto key = TRSAPrivateKey::Create(keyPem.text, pass.text);
    ok = key->Sign(data.Str(), signature);
  } catch (const EZarnException&) {
    ok = false;
  }
  // Covers both ways to fail: Sign returning false, and an EZarnException, which is turned into ok
  // = false above. An empty signature is refused as well.
  if (!ok || signature.empty()) {
    Py().PyErr_SetString(*Py().PyExc_ValueError, "Unable to sign data. Check key and password");
    throw EPyErrorPending();
  }
  return Bytes(ossl::Base64Encode(signature));
}

PPyObject RsaVerify(PPyObject, PPyObject args, PPyObject) {
  static const char* const kw[] = {"data", "signature", "certpem", nullptr};
  TPyBuffer data, signature, cert;
  ParseOrValueError("Bad arguments. Must be data, signature,certPEM: bytes -> bool", args, nullptr,
                    "s*s*s*:rsa_verify(data: bytes, signature: bytes, certpem: bytes) -> bool", kw, &data,
                    &signature, &cert);
  return Bool(VerifyRSASignature(cert.Str(), signature.Str(), data.Str()));
}

// Decrypts with a private key whose password may be bytes, str or None. It is parsed as a plain
// object because no single format code with a buffer accepts this mix and still lets other types
// get their own message.
PPyObject RsaDecrypt(PPyObject, PPyObject args, PPyObject) {
  static const char* const kw[] = {"data", "rsakeypem", "password", nullptr};
  TPyBuffer data, pem;
  PPyObject password = nullptr;
  ParseOrValueError("Bad arguments. Must be data, rsakeyPEM, pass: bytes -> bytes", args, nullptr,
                    "s*s*|O:rsa_decrypt(data: bytes, rsakeypem: bytes, password: bytes=None) -> bytes", kw,
                    &data, &pem, &password);
  TWiped pass;
  const TPythonApi& py = Py();
  if (password && password != py.Py_None) {
    if (PyHasTypeFlag(password, Py_TPFLAGS_BYTES_SUBCLASS)) {
      char* p = nullptr;
      Py_ssize_t n = 0;
      // Asking for the length keeps passwords with zero bytes whole. The pointer belongs to the
      // Python object, so the text is copied into pass.
      if (py.PyBytes_AsStringAndSize(password, &p, &n) < 0) throw EPyErrorPending();
      pass.text.assign(p, static_cast<size_t>(n));
    } else if (PyHasTypeFlag(password, Py_TPFLAGS_UNICODE_SUBCLASS)) {
      // A str password is used as its UTF-8 bytes, so "é" counts as the two bytes C3 A9.
      if (!PyStrToUtf8(password, pass.text)) throw EPyErrorPending();
    } else {
      throw Exception("Bad type for password. Must be bytes or str");
    }
  }
  TWiped keyPem{pem.Str()};
  auto key = TRSAPrivateKey::Create(keyPem.text, pass.text);
  TWiped clear{key->Decrypt(data.Str())};
  return Bytes(clear.text);
}

PPyObject RsaEncrypt(PPyObject, PPyObject args, PPyObject) {
  static const char* const kw[] = {"data", "certpem", nullptr};
  TPyBuffer data, cert;
  ParseOrValueError("Bad arguments. Must be data, x509certPEM: bytes -> bytes", args, nullptr,
                    "s*s*:rsa_encrypt(data: bytes, certpem:bytes)->bytes", kw, &data, &cert);
  auto c = TX509Certificate::CreateFromData(cert.Str());
  return Bytes(c->Encrypt(data.Str(), false));
}

// The digest name is matched exactly, in lower case: "SHA256" raises. It is checked before the
// certificate is read, so a bad name is reported even when the PEM is bad too.
PPyObject X509Fingerprint(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"pem", "md", nullptr};
  TPyBuffer pem;
  const char* md = "sha1";
  PyParseArgs(args, kwargs, "s*|s:x509_fingerprint(pem: bytes, md: str='sha1') -> str", kw, &pem, &md);
  const std::string algo = md;
  int kind;
  if (algo == "sha1") kind = hkSha1;
  else if (algo == "sha256") kind = hkSha256;
  else throw Exception("Bad algo:" + algo);
  return Str(TX509Certificate::CreateFromData(pem.Str())->GetFingerprint(kind));
}

PPyObject EncryptAesPkcs7(PPyObject, PPyObject args, PPyObject kwargs) { return AesPkcs7(true, args, kwargs); }
PPyObject DecryptAesPkcs7(PPyObject, PPyObject args, PPyObject kwargs) { return AesPkcs7(false, args, kwargs); }
PPyObject EncryptAesCbc(PPyObject, PPyObject args, PPyObject kwargs) { return AesCbc(true, args, kwargs); }
PPyObject DecryptAesCbc(PPyObject, PPyObject args, PPyObject kwargs) { return AesCbc(false, args, kwargs); }

PPyObject RandomPasswordFn(PPyObject, PPyObject args, PPyObject kwargs) {
  int n = OptionalLength(args, kwargs, "|i:random_password(plen: int=64) -> str", 64);
  if (n <= 0) return Str("");
  TWiped p{RandomPassword(n)};
  return Str(p.text);
}

PPyObject RandomIdent(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_ABCDEFGHIJKLMNOPQRSTUVWXYZ_";
  // 64 characters and the closing zero. The mask r & 63 needs exactly 64 entries to stay inside
  // the table.
  static_assert(sizeof kAlphabet == 65);
  int n = OptionalLength(args, kwargs, "|i:random_ident(plen: int=64) -> str", 64);
  if (n <= 0) return Str("");
  // One engine per thread, seeded on that thread's first call, so drawing needs no lock.
  thread_local std::mt19937_64 rng = [] {
    std::string seed = RandomBytes(32);
    std::seed_seq seq(seed.begin(), seed.end());
    return std::mt19937_64(seq);
  }();
  std::string out(static_cast<size_t>(n), '\0');
  for (size_t i = 0; i < out.size(); i += 8) {
    uint64_t r = rng();
    // One 64-bit draw serves eight characters, each from the low six bits of its byte; a length of
    // 10 takes two draws. Letters and the underscore stand twice in the table and digits once, so
    // "A" has a chance of 2 in 64 and "7" of 1 in 64.
    for (size_t j = i; j < std::min(out.size(), i + 8); ++j, r >>= 8) out[j] = kAlphabet[r & 63];
  }
  return Str(out);
}

PPyObject MakeMonotonicId(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"appid", nullptr};
  int appId = 100;
  PyParseArgs(args, kwargs, "|i:make_monotonic_id(appid: int=100) -> int", kw, &appId);
  return Int(Generator(appId).Next());
}

// Reports on the generator for id 100, the default of make_monotonic_id. Ids made under a
// different number are not counted here. Asking before any id was made creates the generator.
PPyObject GetMonotonicStats(PPyObject, PPyObject, PPyObject) {
  TMonotonicIdGenerator::Stats s = Generator(100).GetStats();
  return VarRecsToPyDict({"Identifier", static_cast<int64_t>(s.identifier), "ComputedCount", s.computed,
                          "Collisions", s.collisions, "LastUnixCreateTime", s.lastUnixTime});
}

// Returns None when the password passes, otherwise the reason as text, so a true result in Python
// means refusal.
PPyObject CheckPasswordComplexity(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"password", "complex", nullptr};
  const char* password = nullptr;
  int complex = 0;
  PyParseArgs(args, kwargs, "sp:check_password_complexity(password: str, complex: bool) -> str", kw, &password,
              &complex);
  TSynValidatePassWord rule;
  SetPasswordComplexity(rule, complex != 0);
  TWiped text{password}, reason;
  if (rule.Process(text.text, reason.text)) return None();
  return Str(reason.text);
}

PPyObject GetSystemCabundlePath(PPyObject, PPyObject, PPyObject) { return Str(GetSystemCABundlePath(false)); }

}  // namespace zl
}  // namespace zarn
