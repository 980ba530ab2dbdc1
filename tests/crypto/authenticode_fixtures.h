// Signed Windows programs made at test time: tiny PE32 and PE32+ programs built
// with mingw-w64 (with a version resource), a test PKI made with OpenSSL, and
// signatures, re-signatures and timestamps made with osslsigncode. Made once a
// day per build folder and shared by the test processes.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/pe_image.h"
#include "tests/support/test_support.h"

namespace zarn::test {

// Tools get this fixed environment, so the developer's own PATH and HOME do not decide which
// programs run or which settings they read.
inline const std::map<std::string, std::string>& ToolEnv() {
  static const std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}, {"HOME", "/tmp"}};
  return env;
}

// A failing command is recorded as a test failure but does not stop the caller. The fixture
// constructor looks for such failures before it shares the folder.
inline ProcessResult MustRun(const std::vector<std::string>& argv) {
  ProcessResult r = RunProgram(argv, ToolEnv());
  if (r.status != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    ADD_FAILURE() << cmd << "\n" << r.out << r.err;
  }
  return r;
}

// Patches bytes of a file in place.
inline void PatchFile(const std::string& path, uint64_t offset, const std::string& bytes) {
  std::string data = ReadFile(path);
  // A patch reaching past the end first extends the file with zero bytes: 4 bytes at offset 8 of a
  // 10-byte file give 12 bytes. With an offset beyond the end, replace would throw.
  if (offset + bytes.size() > data.size()) data.resize(offset + bytes.size());
  data.replace(offset, bytes.size(), bytes);
  WriteFile(path, data);
}

// Lowest byte first, so 0x1234 gives 34 12 00 00. The braces build the string from four
// characters, which keeps zero bytes in it.
inline std::string Le32(uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

// Owns the folder of generated programs. The constructor builds the whole set in a private
// temporary folder and then renames it into place, so other processes see either nothing or a
// complete set. Tests go through Get and name files with the slash operator.
class AuthenticodeFixtures {
 public:
  static const AuthenticodeFixtures& Get() {
    static AuthenticodeFixtures f;
    return f;
  }
  std::string operator/(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& Dir() const { return dir_; }
  // Unix time inside the expired leaf's validity.
  long ExpiredLeafInside() const { return expiredInside_; }

 private:
  static constexpr long kDay = 86400;

  AuthenticodeFixtures() {
    time_t now = time(nullptr);
    char day[16];
    strftime(day, sizeof day, "%Y%m%d", gmtime(&now));
    // Midnight UTC, for example 1700000000 becomes 1699920000. It agrees with the UTC day in the
    // folder name, so every process that uses the folder computes the same times.
    dayStart_ = now - now % kDay;
    // Set before the early return below, because it is needed as well when the files already
    // exist. 500 days back lies inside the expired leaf's range of 800 to 200 days back.
    expiredInside_ = dayStart_ - 500 * kDay;
    std::string root = BinaryDir() + "/test-fixtures";
    std::filesystem::create_directories(root);
    dir_ = root + "/authenticode-v2-" + day;
    // The folder's existence is proof enough, since it gets this name only after everything in it
    // was made.
    if (std::filesystem::is_directory(dir_)) return;
    // The temporary folder has the same parent as the final one, because a rename cannot cross
    // file systems.
    std::string tmpl = root + "/authenticode-tmp-XXXXXX";
    // mkdtemp writes the chosen name into its argument, so it needs a writable buffer ending in a
    // zero byte.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    std::string work = mkdtemp(buf.data());
    std::string keep = dir_;
    // Make and its helpers write wherever dir_ points, so it is switched to the work folder while
    // they run.
    dir_ = work;
    Make();
    dir_ = keep;
    std::error_code ec;
    // This asks about the whole current test, so a failure recorded before the fixtures were built
    // also keeps the folder private.
    if (::testing::Test::HasFailure()) {
      dir_ = work;  // kept for a look, never shared
      return;
    }
    // Renaming onto a folder that has files in it fails, which settles a race between processes:
    // the first set stays, and dir_ already points to it.
    std::filesystem::rename(work, dir_, ec);
    if (ec) std::filesystem::remove_all(work, ec);  // another process was first
  }

  // Plain pointers without a destructor; copies share the same objects, and Make frees them at its
  // end.
  struct Cert {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
  };

  // A certificate valid from start to end (Unix times), with the extensions.
  Cert MakeCert(const std::string& cn, const Cert* issuer, long start, long end,
                const std::vector<std::pair<int, std::string>>& exts) {
    Cert c;
    c.key = EVP_RSA_gen(2048);
    c.cert = X509_new();
    // The stored number is one less than the version, so 2 means version 3, which extensions
    // require.
    X509_set_version(c.cert, 2);
    // Each certificate gets a new serial number, starting at 0x1001, so that two from the same
    // issuer can be told apart.
    ASN1_INTEGER_set(X509_get_serialNumber(c.cert), ++serial_);
    ASN1_TIME_set(X509_getm_notBefore(c.cert), start);
    ASN1_TIME_set(X509_getm_notAfter(c.cert), end);
    X509_NAME* name = X509_get_subject_name(c.cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Zarn Tests"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                               -1, -1, 0);
    // Without an issuer the certificate names itself and is signed below with its own key, which
    // makes it a root.
    X509_set_issuer_name(c.cert, issuer ? X509_get_subject_name(issuer->cert) : name);
    X509_set_pubkey(c.cert, c.key);
    X509V3_CTX ctx;
    // The extension values hash and keyid are worked out from these certificates. The subject's
    // public key must therefore be set already, and an issuer needs a subject key identifier for
    // keyid to copy.
    X509V3_set_ctx(&ctx, issuer ? issuer->cert : c.cert, c.cert, nullptr, nullptr, 0);
    for (const auto& [nid, value] : exts) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
      EXPECT_NE(ext, nullptr) << value;
      // The certificate takes a copy, so the extension is still ours to free; -1 appends it after
      // the others.
      X509_add_ext(c.cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // Signing comes last, because the signature covers every field set above.
    X509_sign(c.cert, issuer ? issuer->key : c.key, EVP_sha256());
    return c;
  }

  void Save(const std::string& name, const Cert& c) {
    // The assertion returns from this lambda only, so if one file cannot be opened the other is
    // still tried, and the recorded failure keeps the folder from being shared.
    auto write = [&](const std::string& file, auto fn) {
      FILE* f = fopen((dir_ + "/" + file).c_str(), "wb");
      ASSERT_NE(f, nullptr);
      fn(f);
      fclose(f);
    };
    write(name + ".pem", [&](FILE* f) { PEM_write_X509(f, c.cert); });
    // No cipher and no password are given, so the key is stored in plain form and the signing tool
    // can read it without a prompt.
    write(name + ".key", [&](FILE* f) { PEM_write_PrivateKey(f, c.key, nullptr, nullptr, 0, nullptr, nullptr); });
  }

  void Concat(const std::string& out, const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& p : parts) text += ReadFile(dir_ + "/" + p);
    WriteFile(dir_ + "/" + out, text);
  }

  void Program(const std::string& name, const std::string& gcc, const std::string& windres) {
    std::string base = dir_ + "/" + name;
    WriteFile(base + ".c", "int main(void) { return 0; }\n");
    WriteFile(base + ".rc",
              "1 VERSIONINFO\nFILEVERSION 1,2,3,4\nPRODUCTVERSION 1,2,3,4\nBEGIN\n"
              "  BLOCK \"StringFileInfo\"\n  BEGIN\n    BLOCK \"040904B0\"\n    BEGIN\n"
              "      VALUE \"FileDescription\", \"Zarn test program\"\n"
              "      VALUE \"FileVersion\", \"1.2.3.4\"\n    END\n  END\n"
              "  BLOCK \"VarFileInfo\"\n  BEGIN\n    VALUE \"Translation\", 0x409, 1200\n  END\nEND\n");
    // The resource script has to become an object file first, since the next command links it with
    // the program.
    MustRun({windres, base + ".rc", "-O", "coff", "-o", base + ".res.o"});
    MustRun({gcc, "-s", "-o", base + ".exe", base + ".c", base + ".res.o"});
  }

  void Sign(const std::string& in, const std::string& out, const std::string& signer, const std::string& chain,
            std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{ZARN_OSSLSIGNCODE, "sign", "-certs", dir_ + "/" + chain, "-key",
                                  dir_ + "/" + signer + ".key", "-in", dir_ + "/" + in, "-out",
                                  dir_ + "/" + out};
    // SHA-256 is the default, added only when the caller gave no digest option of its own.
    if (std::find(extra.begin(), extra.end(), "-h") == extra.end()) extra.insert(extra.end(), {"-h", "sha256"});
    // A leading @ marks a file in the fixture folder, so @tsa.key becomes the full path of
    // tsa.key; other arguments pass unchanged.
    for (auto& e : extra) argv.push_back(e.rfind("@", 0) == 0 ? dir_ + "/" + e.substr(1) : e);
    MustRun(argv);
  }

  // Adds a legacy counter-signature by `by` over the signer's signature of a
  // signed file, with that signing time, and writes the result to `out`.
  void CounterSign(const std::string& in, const std::string& out, const Cert& by, long signingTime) {
    std::string image = ReadFile(dir_ + "/" + in);
    auto pe = platform::PEImage::FromMemory(image);
    auto table = pe.CertificateTable();
    ASSERT_TRUE(table);
    // The table entry starts with an 8-byte header, and the PKCS#7 data follows it.
    const auto* p = reinterpret_cast<const unsigned char*>(image.data() + table->first + 8);
    PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(table->second - 8));
    ASSERT_NE(p7, nullptr);
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7), 0);
    PKCS7_SIGNER_INFO* cs = PKCS7_SIGNER_INFO_new();
    PKCS7_SIGNER_INFO_set(cs, by.cert, by.key, EVP_sha256());
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    // The digest is taken over the signer's signature value, not over the program. This ties the
    // counter-signature to that one signature.
    EVP_Digest(si->enc_digest->data, si->enc_digest->length, md, &mdLen, EVP_sha256(), nullptr);
    ASN1_OCTET_STRING* digest = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(digest, md, static_cast<int>(mdLen));
    PKCS7_add_signed_attribute(cs, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_pkcs7_data));
    PKCS7_add_signed_attribute(cs, NID_pkcs9_signingTime, V_ASN1_UTCTIME, ASN1_UTCTIME_set(nullptr, signingTime));
    PKCS7_add_signed_attribute(cs, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, digest);
    // The signature covers the signed attributes, so content type, time and digest must all be in
    // place before this call.
    ASSERT_EQ(PKCS7_SIGNER_INFO_sign(cs), 1);
    unsigned char* der = nullptr;
    int n = i2d_PKCS7_SIGNER_INFO(cs, &der);
    ASN1_STRING* seq = ASN1_STRING_new();
    ASN1_STRING_set(seq, der, n);
    OPENSSL_free(der);
    // The counter-signature goes in as an unsigned attribute, so the signer's own signature stays
    // valid.
    PKCS7_add_attribute(si, NID_pkcs9_countersignature, V_ASN1_SEQUENCE, seq);
    // The certificate travels along so that a verifier can find the key behind the
    // counter-signature.
    PKCS7_add_certificate(p7, by.cert);
    // A null pointer makes i2d allocate a new buffer; the old one has been freed.
    der = nullptr;
    n = i2d_PKCS7(p7, &der);
    std::string body(reinterpret_cast<char*>(der), n);
    OPENSSL_free(der);
    PKCS7_SIGNER_INFO_free(cs);
    PKCS7_free(p7);
    // Rounds up to a multiple of 8 with zero bytes: 1501 becomes 1504. The recorded length then
    // adds the 8-byte header, giving 1512.
    body.resize((body.size() + 7) & ~size_t{7}, '\0');
    uint32_t length = static_cast<uint32_t>(body.size() + 8);
    // Cuts off the old certificate table and whatever follows it, so the new table starts at the
    // same offset.
    image.resize(table->first);
    // The explicit length is needed because the text begins with a zero byte and would otherwise
    // end there.
    image += Le32(length) + std::string("\0\2\2\0", 4) + body;
    // A directory entry holds the offset and then the size, 4 bytes each. The offset has not
    // changed, so just the size is rewritten.
    image.replace(*pe.DirectoryEntryOffset(platform::kPEDirectorySecurity) + 4, 4, Le32(length));
    WriteFile(dir_ + "/" + out, image);
  }

  void Make() {
    // The start of the day rather than the present moment; all validity periods below are counted
    // from it.
    long now = dayStart_;
    const std::vector<std::pair<int, std::string>> ca{{NID_basic_constraints, "critical,CA:TRUE"},
                                                      {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                                      {NID_subject_key_identifier, "hash"}};
    auto leafExt = [](const std::string& eku) {
      std::vector<std::pair<int, std::string>> e{{NID_basic_constraints, "CA:FALSE"},
                                                 {NID_key_usage, "critical,digitalSignature"},
                                                 {NID_authority_key_identifier, "keyid"}};
      // An empty text leaves the extension out, which puts no limit on what the certificate may be
      // used for.
      if (!eku.empty()) e.emplace_back(NID_ext_key_usage, eku);
      return e;
    };
    // Issuers come before the certificates they sign, because MakeCert reads the issuer's name,
    // key and key identifier.
    Cert root = MakeCert("Zarn Test Root", nullptr, now - 4000 * kDay, now + 4000 * kDay, ca);
    Cert inter = MakeCert("Zarn Test Intermediate", &root, now - 3000 * kDay, now + 3000 * kDay, ca);
    Cert leaf = MakeCert("Zarn Test Signer", &inter, now - 10 * kDay, now + 400 * kDay, leafExt("codeSigning"));
    Cert expired = MakeCert("Zarn Expired Signer", &inter, now - 800 * kDay, now - 200 * kDay,
                            leafExt("codeSigning"));
    Cert server = MakeCert("Zarn Server Only", &inter, now - 10 * kDay, now + 400 * kDay, leafExt("serverAuth"));
    Cert anyUse = MakeCert("Zarn Any Use", &inter, now - 10 * kDay, now + 400 * kDay, leafExt(""));
    // Marked as not being a CA and yet used to sign the next certificate. MakeCert does not check
    // this, which is how the broken chain comes about.
    Cert notCa = MakeCert("Zarn Not A CA", &root, now - 3000 * kDay, now + 3000 * kDay,
                          {{NID_basic_constraints, "CA:FALSE"}, {NID_subject_key_identifier, "hash"}});
    Cert underNotCa = MakeCert("Zarn Under Not A CA", &notCa, now - 10 * kDay, now + 400 * kDay,
                               leafExt("codeSigning"));
    Cert other = MakeCert("Other Root", nullptr, now - 4000 * kDay, now + 4000 * kDay, ca);
    Cert otherLeaf = MakeCert("Other Signer", &other, now - 10 * kDay, now + 400 * kDay, leafExt("codeSigning"));
    Cert tsa = MakeCert("Zarn Test TSA", &root, now - 3000 * kDay, now + 3000 * kDay,
                        {{NID_basic_constraints, "CA:FALSE"},
                         {NID_key_usage, "critical,digitalSignature"},
                         {NID_ext_key_usage, "critical,timeStamping"}});
    // These names become the file names, which Concat and Sign below refer to.
    for (auto& [name, c] : std::vector<std::pair<std::string, Cert*>>{
             {"root", &root}, {"inter", &inter}, {"leaf", &leaf}, {"expired", &expired},
             {"server", &server}, {"anyuse", &anyUse}, {"notca", &notCa}, {"undernotca", &underNotCa},
             {"other", &other}, {"otherleaf", &otherLeaf}, {"tsa", &tsa}})
      Save(name, *c);
    // In each chain the signer's certificate comes first and its issuer follows.
    Concat("chain.pem", {"leaf.pem", "inter.pem"});
    Concat("expiredchain.pem", {"expired.pem", "inter.pem"});
    Concat("serverchain.pem", {"server.pem", "inter.pem"});
    Concat("anyusechain.pem", {"anyuse.pem", "inter.pem"});
    Concat("notcachain.pem", {"undernotca.pem", "notca.pem"});
    Concat("otherchain.pem", {"otherleaf.pem", "other.pem"});
    Concat("tsachain.pem", {"tsa.pem"});

    Program("u64", ZARN_MINGW_GCC, ZARN_WINDRES);
    Program("u32", ZARN_I686_GCC, ZARN_I686_WINDRES);
    // s.exe must be made first, since resigned, nested, removed and t.exe all start from it.
    Sign("u64.exe", "s.exe", "leaf", "chain.pem");
    Sign("u32.exe", "s32.exe", "leaf", "chain.pem", {"-h", "sha1"});
    Sign("u64.exe", "s512.exe", "leaf", "chain.pem", {"-h", "sha512"});
    Sign("s.exe", "resigned.exe", "otherleaf", "otherchain.pem");
    // With -nest the second signature is added beside the first, whereas resigned.exe above has
    // its signature replaced.
    Sign("s.exe", "nested.exe", "anyuse", "anyusechain.pem", {"-nest", "-h", "sha1"});
    // Here the chain file holds the leaf alone, so the intermediate certificate is missing from
    // the signature.
    Sign("u64.exe", "leafonly.exe", "leaf", "leaf.pem");
    Sign("u64.exe", "expired.exe", "expired", "expiredchain.pem", {"-time", std::to_string(expiredInside_)});
    Sign("u64.exe", "expired-ts.exe", "expired", "expiredchain.pem",
         {"-time", std::to_string(expiredInside_), "-TSA-certs", "@tsachain.pem", "-TSA-key", "@tsa.key",
          "-TSA-time", std::to_string(expiredInside_)});
    // One day before the start of today lies inside the leaf's validity, which began ten days ago.
    Sign("u32.exe", "ts32.exe", "leaf", "chain.pem",
         {"-TSA-certs", "@tsachain.pem", "-TSA-key", "@tsa.key", "-TSA-time", std::to_string(now - kDay)});
    Sign("u64.exe", "serveronly.exe", "server", "serverchain.pem");
    Sign("u64.exe", "anyuse.exe", "anyuse", "anyusechain.pem");
    Sign("u64.exe", "notca.exe", "undernotca", "notcachain.pem");
    CounterSign("expired.exe", "expired-cs.exe", tsa, expiredInside_);
    // Same signer, but the counter-signature's time is 200 days after the signer's certificate ran
    // out.
    CounterSign("expired.exe", "expired-cs-late.exe", tsa, now);
    // Signed by a certificate meant for code signing, not for timestamps, and not yet valid at the
    // stated time.
    CounterSign("expired.exe", "expired-cs-notsa.exe", leaf, expiredInside_);
    MustRun({ZARN_OSSLSIGNCODE, "remove-signature", "-in", dir_ + "/s.exe", "-out", dir_ + "/removed.exe"});
    std::filesystem::copy_file(dir_ + "/s.exe", dir_ + "/t.exe");
    // Picks a value sure to differ from the byte already there: ff becomes fe, and anything else
    // becomes ff.
    PatchFile(dir_ + "/t.exe", 1100, ReadFile(dir_ + "/t.exe").substr(1100, 1) == "\xff" ? "\xfe" : "\xff");

    // Assertions inside CounterSign leave only that method, so this clean-up is still reached
    // after one fails.
    for (Cert* c : {&root, &inter, &leaf, &expired, &server, &anyUse, &notCa, &underNotCa, &other, &otherLeaf,
                    &tsa}) {
      X509_free(c->cert);
      EVP_PKEY_free(c->key);
    }
  }

  // Points to the work folder while Make runs and stays there after a failure; otherwise it is the
  // shared folder of the day.
  std::string dir_;
  long dayStart_ = 0;
  long expiredInside_ = 0;
  long serial_ = 0x1000;
};

}  // namespace zarn::test
