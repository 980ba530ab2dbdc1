// zarnlicences: the battery probe and the offline domain join reader.
#include <openssl/crypto.h>

#include "core/format_str.h"
#include "python/uDJoin.h"
#include "python/uPythonClass.h"
#include "python/uzarnbattery.h"
#include "python/zarnlicences_internal.h"

namespace zarn::zl {

namespace {

// Leading and trailing blanks and control characters dropped.
std::string Trimmed(const std::string& s) {
  // The kept part is [b, e). Text made up of blanks moves b up to e, and the result is empty. The
  // casts keep bytes from 0x80 up, such as those of UTF-8 letters, from comparing as negative and
  // being dropped.
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

// 36 lower-case characters 8-4-4-4-12 of a GUID in its little-endian layout; "" for all 00 or all FF.
std::string GuidText(const std::array<uint8_t, 16>& g) {
  bool zero = true, ff = true;
  for (uint8_t b : g) {
    zero = zero && b == 0;
    ff = ff && b == 0xFF;
  }
  if (zero || ff) return "";
  // The first three groups are stored as little-endian numbers, so their bytes are read backwards;
  // the last eight are read in order. Bytes 33 22 11 00 55 44 77 66 88 99 begin the text
  // 00112233-4455-6677-8899-.
  static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += "0123456789abcdef"[g[order[i]] >> 4];
    out += "0123456789abcdef"[g[order[i]] & 15];
  }
  return out;
}

// "S-1-<authority>-<sub>..." of a binary SID; "" when it is not one.
std::string SidText(const std::array<uint8_t, 1032>& sid) {
  const uint8_t revision = sid[0], count = sid[1];
  // A SID has 8 bytes of header, then 4 for each sub-authority. The largest count, 255, needs 8 +
  // 1020 = 1028 bytes, which fits the array.
  if (revision != 1 || 8u + 4u * count > sid.size()) return "";
  uint64_t authority = 0;
  // The authority is big-endian while the sub-authorities below are little-endian. Bytes 00 00 00
  // 00 00 05 give 5, and 15 00 00 00 give 21, hence "S-1-5-21".
  for (int i = 2; i < 8; ++i) authority = authority << 8 | sid[i];
  std::string out = FormatStr("S-1-%", authority);
  for (int i = 0; i < count; ++i) {
    const uint8_t* p = &sid[8 + 4 * i];
    // The top byte is widened to unsigned before the shift, because a value from 0x80 up would not
    // fit in a signed int.
    const uint32_t sub = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
    out += FormatStr("-%", sub);
  }
  return out;
}

// Wipes the reader's copy of the machine password at the end of the call.
struct TWipedJoin {
  TDJoin join;
  // Being a destructor, this also runs when a failed load or a failed conversion throws.
  // OPENSSL_cleanse is used because a plain memset just before the memory is released may be
  // optimised away.
  ~TWipedJoin() {
    if (!join.MachinePassword.empty()) OPENSSL_cleanse(join.MachinePassword.data(), join.MachinePassword.size());
  }
};

}  // namespace

PPyObject GetBatteryInfosFn(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"idx", nullptr};
  int idx = -1;
  PyParseArgs(args, kwargs, "|i:get_battery_infos(idx: int=-1) -> list", kw, &idx);
  Json doc = GetBatteryInfos(idx);
  // A single battery comes back as an object; it is wrapped so that scripts can iterate over a
  // list in either case.
  if (doc.is_object()) doc = Json::array({doc});
  PPyObject o = DocVariantToPyObject(doc, true);
  if (!o) throw EPyErrorPending();
  return o;
}

PPyObject GetDjoinInfos(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"filename", "base64", nullptr};
  const char* fileName = nullptr;
  const char* base64 = nullptr;
  PyParseArgs(args, kwargs, "|ss:get_djoin_infos(filename: str='', base64: str='') -> dict", kw, &fileName, &base64);
  const bool haveFile = fileName && *fileName, haveText = base64 && *base64;
  // The two flags are equal when both sources are given or neither is, so one test refuses both
  // cases.
  if (haveFile == haveText) throw Exception("You must submit either filename or base64 parameter.");
  TWipedJoin w;
  TDJoin& j = w.join;
  bool ok;
  if (haveFile) {
    // djoin writes UTF-16LE; plain ASCII files are read too.
    ok = j.LoadFromFile(fileName, true);
    if (!ok) {
      // The second attempt replaces LastError, so the first message is saved. It is put back
      // unless it was just "Invalid base64 data", in which case the message of the second attempt
      // is the one reported.
      const std::string wide = j.LastError;
      ok = j.LoadFromFile(fileName, false);
      if (!ok && wide != "Invalid base64 data") j.LastError = wide;
    }
  } else {
    ok = j.LoadFromBase64(base64, false);
  }
  if (!ok) throw Exception(j.LastError.empty() ? std::string("Unable to read the domain join data") : j.LastError);
  Json machine = Json::object();
  machine["domain"] = Trimmed(j.Domain);
  machine["name"] = Trimmed(j.MachineName);
  machine["password"] = Trimmed(j.MachinePassword);
  machine["rid"] = j.Rid;
  machine["client_site_name"] = Trimmed(j.ClientSiteName);
  Json domain = Json::object();
  domain["netbios_name"] = Trimmed(j.NetbiosDomainName);
  domain["dns_name"] = Trimmed(j.DnsDomainName);
  domain["forest_name"] = Trimmed(j.DnsForestName);
  domain["GUID"] = GuidText(j.DomainGuid);
  domain["SID"] = SidText(j.DomainSid);
  Json dc = Json::object();
  dc["name"] = Trimmed(j.DcName);
  dc["address"] = Trimmed(j.DcAddress);
  dc["address_type"] = j.DcAddressType;
  dc["flags"] = j.DcFlags;
  dc["site_name"] = Trimmed(j.DcSiteName);
  Json doc = Json::object();
  doc["machine"] = std::move(machine);
  doc["domain"] = std::move(domain);
  doc["domain_controller"] = std::move(dc);
  // The Python object has to be built before the wipe below, as it takes the password from this
  // document. A null result is checked after the wipe, so the password is cleared on failure as
  // well.
  PPyObject o = DocVariantToPyObject(doc, true);
  // The document held the password too.
  if (doc["machine"]["password"].is_string()) {
    // get_ref gives the string inside the document; get would return a copy and the wipe would
    // miss the original.
    std::string& p = doc["machine"]["password"].get_ref<std::string&>();
    OPENSSL_cleanse(p.data(), p.size());
  }
  if (!o) throw EPyErrorPending();
  return o;
}

}  // namespace zarn::zl
