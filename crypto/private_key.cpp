// RSA private keys with deferred decryption, the key-file search and the
// password rules.
#include "crypto/uzarncrypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "core/format_str.h"
#include "crypto/crypto_internal.h"
#include "crypto/openssl_util.h"

namespace zarn {

namespace {

std::mutex gCallbackLock;
TPasswordCallback gCallback;

// Returns a copy, so the callback runs without the lock held; it may take long or set a new
// callback itself without a deadlock.
TPasswordCallback ProcessCallback() {
  std::lock_guard<std::mutex> lock(gCallbackLock);
  return gCallback;
}

// Clearing a string leaves its bytes in memory, so they are overwritten first, with a call the
// compiler may not drop.
void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace

// Sets the fallback for keys without a callback of their own. It is looked up when a key is
// loaded, so keys created earlier use it too.
void SetPrivateKeyPasswordCallback(TPasswordCallback callback) {
  std::lock_guard<std::mutex> lock(gCallbackLock);
  gCallback = std::move(callback);
}

// ---- TRSAPrivateKey ---------------------------------------------------------------

TRSAPrivateKeyPtr TRSAPrivateKey::Create(const std::string& pem, const std::string& password,
                                         int contentKind) {
  auto key = std::make_shared<TRSAPrivateKey>();
  key->pem_ = pem;
  key->password_ = password;
  key->kind_ = contentKind;
  bool isPem = pem.find("-----BEGIN") != std::string::npos;
  // Data without a PEM header can't be judged by its text and counts as encrypted. A key that
  // seems encrypted and comes without a password is left locked until first use; in the other
  // cases it is loaded at once, so a bad password throws from here.
  bool encrypted = !isPem || pem.find("ENCRYPTED") != std::string::npos;
  if (!encrypted || !password.empty()) key->GetCryptObject();
  return key;
}

TRSAPrivateKeyPtr TRSAPrivateKey::CreateFromFile(const std::string& fileName,
                                                 const std::string& password, int contentKind) {
  // Nothing is read yet: a missing file or a wrong password shows only when the key is first used.
  auto key = std::make_shared<TRSAPrivateKey>();
  key->fileName_ = fileName;
  key->password_ = password;
  key->kind_ = contentKind;
  return key;
}

TRSAPrivateKeyPtr TRSAPrivateKey::CreateFromPKey(EVP_PKEY* pkey) {
  auto key = std::make_shared<TRSAPrivateKey>();
  if (pkey) {
    auto crypt = std::make_shared<TCryptObject>();
    // The crypt object gets a reference of its own and the caller keeps his. A null pkey gives an
    // empty key, whose first use throws EZarnBadKeyPassword.
    EVP_PKEY_up_ref(pkey);
    crypt->key = pkey;
    key->SetCrypt(std::move(crypt));
  }
  return key;
}

TRSAPrivateKey::~TRSAPrivateKey() {
  Wipe(pem_);
  Wipe(password_);
}

void TRSAPrivateKey::WipePassword() { Wipe(password_); }

void TRSAPrivateKey::Clear() {
  TCertificateWrapper::Clear();
  // The text may hold an unencrypted key, so it is overwritten and not just released.
  Wipe(pem_);
  kind_ = ckPrivateKey;
}

TCryptObjectPtr TRSAPrivateKey::GetCryptObject() {
  // Loading happens once. Later calls return the stored object and need neither the file nor a
  // password.
  if (crypt_) return crypt_;
  if (pem_.empty() && !fileName_.empty()) {
    try {
      pem_ = ossl::ReadWholeFile(fileName_);
    } catch (const EZarnException&) {
      WipePassword();
      // An unreadable file raises the same exception as a wrong password, so callers can't tell
      // the two apart by type.
      throw EZarnBadKeyPassword("Can't decrypt private key with given password");
    }
  }
  TCryptObjectPtr crypt;
  if (!pem_.empty()) {
    crypt = crypto_internal::LoadCrypt(pem_, kind_, password_);
    if (!crypt || !crypt->key) {
      crypt.reset();
      // The key's own callback takes precedence over the process-wide one. It is asked once, after
      // the stored password failed, and gets the file name, which is empty for a key created from
      // text.
      TPasswordCallback cb = callback_ ? callback_ : ProcessCallback();
      std::string asked;
      if (cb && cb(fileName_, asked)) crypt = crypto_internal::LoadCrypt(pem_, kind_, asked);
      Wipe(asked);
    }
  }
  // Done before the check, so the password is gone whether the key opened or the next line throws.
  // pem_ stays, so after a failure SetPassword and another call are enough to retry.
  WipePassword();
  if (!crypt || !crypt->key) throw EZarnBadKeyPassword("Can't decrypt private key with given password");
  SetCrypt(std::move(crypt));
  return crypt_;
}

// The pointer belongs to the crypt object and must not be freed by the caller. The first call may
// read the file, ask for a password and throw.
EVP_PKEY* TRSAPrivateKey::GetPKey() { return GetCryptObject()->key; }

bool TRSAPrivateKey::Sign(const std::string& data, std::string& signature) {
  return ossl::SignSha256(GetPKey(), data, signature);
}

bool TRSAPrivateKey::MatchesCertificate(const IX509CertificatePtr& cert) {
  if (!cert || !cert->GetX509()) return false;
  // Compares the public parts of both. A locked key is opened for this, so a bad password throws
  // instead of returning false; a mismatch queues an error, cleared below.
  bool ok = X509_check_private_key(cert->GetX509(), GetPKey()) == 1;
  ERR_clear_error();
  return ok;
}

void TRSAPrivateKey::SetPasswordCallback(TPasswordCallback callback) {
  callback_ = std::move(callback);
  // The stored password is dropped here, so a caller who wants both must call SetPassword after
  // this method.
  WipePassword();
}

void TRSAPrivateKey::SetPassword(const std::string& password) {
  WipePassword();
  password_ = password;
}

std::string TRSAPrivateKey::AsPem(const std::string& password) {
  // Copied before GetPKey, which wipes password_ when it loads the key. In the other order, a key
  // opened with its stored password would be written unencrypted, as an empty pw selects the plain
  // form.
  std::string pw = password.empty() ? password_ : password;
  EVP_PKEY* key = GetPKey();
  auto bio = ossl::NewMemBio();
  // Encrypted form: PKCS#8 PBES2, AES-256-CBC, PBKDF2 with HMAC-SHA256.
  int ok = pw.empty()
               ? PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
               : PEM_write_bio_PKCS8PrivateKey(bio.get(), key, EVP_aes_256_cbc(), pw.data(),
                                               static_cast<int>(pw.size()), nullptr, nullptr);
  Wipe(pw);
  if (ok != 1) {
    ERR_clear_error();
    throw EZarnException("Unable to write private key");
  }
  return ossl::BioText(bio.get());
}

void TRSAPrivateKey::SaveToFile(const std::string& fileName, const std::string& password) {
  std::string name = fileName.empty() ? fileName_ : fileName;
  // The PEM is complete before the file is touched, so a key that can't be opened leaves an
  // existing file as it was. fileName_ changes only after the write succeeded.
  std::string pem = AsPem(password);
  ossl::WriteOwnerOnlyFile(name, pem);
  Wipe(pem);
  fileName_ = name;
}

void TRSAPrivateKey::GetPublicKey() {
  throw EZarnException("TRSAPrivateKey.GetPublicKey isn't implemented");
}

std::string TRSAPrivateKey::Decrypt(const std::string& data) {
  EVP_PKEY* key = GetPKey();
  std::string out;
  // The two forms are tried in turn, and only the failure of both is an error.
  if (crypto_internal::EnvelopeOpen(key, data, out)) return out;
  if (crypto_internal::RawOaepDecrypt(key, data, out)) return out;
  throw EZarnException("Unable to decrypt data");
}

// ---- FindPrivateKeyFile ------------------------------------------------------------

bool FindPrivateKeyFile(const std::string& certFile, const std::string& password,
                        std::string& keyFile) {
  namespace fs = std::filesystem;
  // Looks in the certificate file itself, then in the .pem of the same base name, then in the
  // other .pem files of the folder. keyFile is set only on success and is empty otherwise.
  keyFile.clear();
  std::string ext = LowerCase(fs::path(certFile).extension().string());
  bool p12 = ext == ".p12" || ext == ".pfx";
  // Opened outside the try block below: an exception from the certificate reaches the caller,
  // while one from a candidate only skips that candidate.
  auto cert = TX509Certificate::CreateFromFile(certFile, password,
                                               p12 ? ckCertificateWithKey : ckCertificate);
  if (auto crypt = cert->GetCryptObject(); crypt && crypt->key) {
    // A key found beside the certificate may belong to another one, so it has to match before the
    // file is accepted.
    if (TRSAPrivateKey::CreateFromPKey(crypt->key)->MatchesCertificate(cert)) {
      keyFile = certFile;
      return true;
    }
  }
  std::vector<std::string> candidates;
  // For certs/site.crt this is certs/site.pem. It comes first as the likeliest match and need not
  // exist.
  candidates.push_back(fs::path(certFile).replace_extension(".pem").string());
  fs::path folder = fs::path(certFile).parent_path();
  std::vector<std::string> others;
  std::error_code ec;
  // Errors go to ec instead of being thrown: a folder that can't be listed just ends the loop, and
  // the same-name candidate is still tried.
  for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (LowerCase(fs::path(name).extension().string()) != ".pem") continue;
    // In the current folder the bare name is kept, without "./", so that it compares equal to the
    // first candidate and isn't tried twice.
    others.push_back(folder.empty() ? name : (folder / name).string());
  }
  // Directory order is unspecified, so sorting makes the choice repeatable. Names that differ only
  // in case are ordered by their bytes: A.pem before a.pem.
  std::sort(others.begin(), others.end(), [](const std::string& a, const std::string& b) {
    std::string la = LowerCase(a), lb = LowerCase(b);
    return la != lb ? la < lb : a < b;
  });
  for (auto& o : others)
    if (o != candidates.front()) candidates.push_back(o);
  for (const auto& candidate : candidates) {
    if (!fs::is_regular_file(candidate, ec)) continue;
    try {
      auto key = TRSAPrivateKey::CreateFromFile(candidate, "", ckPrivateKey);
      // The given password decides; asking the user once per candidate would be noise.
      key->SetPasswordCallback([](const std::string&, std::string&) { return false; });
      // Has to follow SetPasswordCallback, which wipes the stored password.
      key->SetPassword(password);
      // The candidate is read and decrypted only here. A file without a usable key, or with
      // another password, throws and the search goes on.
      if (key->MatchesCertificate(cert)) {
        keyFile = candidate;
        return true;
      }
    } catch (const std::exception&) {
    }
  }
  return false;
}

// ---- Password rules -----------------------------------------------------------------

bool TSynValidatePassWord::Process(const std::string& text, std::string& reason) const {
  int length = 0, alpha = 0, digit = 0, punct = 0, lower = 0, upper = 0, space = 0;
  for (unsigned char c : text) {
    // Counts UTF-8 characters, not bytes, by skipping continuation bytes (10xxxxxx). "é" is C3 A9:
    // C3 adds one, A9 nothing. Such characters count towards the length but no class below.
    if ((c & 0xC0) != 0x80) ++length;
    if (c >= 'a' && c <= 'z') ++alpha, ++lower;
    else if (c >= 'A' && c <= 'Z') ++alpha, ++upper;
    else if (c >= '0' && c <= '9') ++digit;
    else if (c == ' ' || c == '\t') ++space;
    else if (c > ' ' && c < 0x7f) ++punct;
  }
  // Limits are inclusive. Each letter counts twice, as a letter and by its case: "aB3" has 2
  // letters, 1 lower, 1 upper and 1 digit.
  struct Rule {
    int count, min, max;
    const char* what;
  } rules[] = {
      {alpha, MinAlphaCount, MaxAlphaCount, "letters"},
      {digit, MinDigitCount, MaxDigitCount, "digits"},
      {punct, MinPunctCount, MaxPunctCount, "punctuation characters"},
      {lower, MinLowerCount, MaxLowerCount, "lower-case letters"},
      {upper, MinUpperCount, MaxUpperCount, "upper-case letters"},
      {space, MinSpaceCount, MaxSpaceCount, "spaces"},
  };
  if (length < MinLength || length > MaxLength) {
    reason = FormatStr("Length must be between % and % characters", MinLength, MaxLength);
    return false;
  }
  // The first broken rule in table order ends the check, so reason names one problem at a time.
  for (const auto& r : rules) {
    if (r.count < r.min) {
      reason = FormatStr("At least % % expected", r.min, r.what);
      return false;
    }
    if (r.count > r.max) {
      reason = FormatStr("At most % % allowed", r.max, r.what);
      return false;
    }
  }
  reason.clear();
  return true;
}

// Changes only the limits listed here; the others keep the values the validator had, including
// MinPunctCount when complex is true.
void SetPasswordComplexity(TSynValidatePassWord& validator, bool complex) {
  validator.MinLength = complex ? 20 : 10;
  validator.MaxLength = 200;
  validator.MinAlphaCount = complex ? 1 : 0;
  validator.MinDigitCount = complex ? 1 : 0;
  validator.MinUpperCount = complex ? 1 : 0;
  if (!complex) validator.MinPunctCount = 0;
}

}  // namespace zarn
