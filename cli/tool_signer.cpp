// The tool's signer: the personal certificate's chain and the matching private key,
// made once per run and shared by every command that signs.
#include "cli/zarnget.h"

#include <filesystem>
#include <system_error>

#include "connections/server_session.h"
#include "core/jynstrings.h"
#include "core/zarn_settings.h"
#include "crypto/uzarncrypto.h"
#include "crypto/uzarnsigner.h"

namespace zarn {

TX509CertificatesChain PZarnGet::GetSignerChain() {
  // A flag rather than an empty chain marks the reading as done, so a missing certificate is
  // looked up once only. If loading throws, the flag stays unset and the next call tries again.
  if (signerChainRead_) return signerChain_;
  const std::string& path = ZarnSettings().ZarnPersonalCertificatePath;
  std::error_code ec;
  if (!path.empty() && std::filesystem::is_regular_file(path, ec)) {
    std::string data = FileToString(path);
    // PEM certificates are loaded without a password. Other content is taken as PKCS#12, which is
    // opened with the private key's password.
    if (data.find("-----BEGIN") != std::string::npos) {
      signerChain_ = ChainLoadFromFile(path);
    } else {
      std::string password = GetPrivateKeyPassword(path);
      signerChain_ = LoadCertificatesFromPKCS12(data, password);
      WipeString(password);
    }
    WipeString(data);
  }
  signerChainRead_ = true;
  return signerChain_;
}

std::shared_ptr<IZarnSigner> PZarnGet::GetSigner() {
  if (signer_) return signer_;
  const std::string& certPath = ZarnSettings().ZarnPersonalCertificatePath;
  std::string password = GetPrivateKeyPassword(certPath);
  // Wipes the password on every way out, including the exceptions below.
  struct Wipe {
    std::string& text;
    ~Wipe() { WipeString(text); }
  } wipe{password};
  std::string keyFile;
  if (!FindPrivateKeyFile(certPath, password, keyFile))
    throw Exception(FormatStr("ERROR No matching private key found with supplied password for : %", certPath));
  std::string keyData = FileToString(keyFile);
  std::shared_ptr<TRSAPrivateKey> key;
  try {
    key = TRSAPrivateKey::Create(keyData, password, ckPrivateKey);
    // Thrown inside the try so that a missing key ends in the same message as a failing Create.
    if (!key->GetPKey()) throw EZarnBadKeyPassword("no key");
  } catch (const std::exception&) {
    WipeString(keyData);
    throw EZarnBadKeyPassword(
        "Unable to read key data. Either supplied password is wrong or not proper key data (must be PKCS#8 or "
        "PKCS#12)");
  }
  WipeString(keyData);
  // Stored only when both key and chain were obtained; a failed attempt leaves nothing behind to
  // be reused.
  signer_ = TZarnSigner::Create(key, GetSignerChain());
  return signer_;
}

}  // namespace zarn
