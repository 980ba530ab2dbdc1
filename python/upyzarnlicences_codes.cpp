// zarnlicences: one-time codes, JWT payloads, QR codes and zip extraction.
#include <qrencode.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

#include "connections/uopenidconnect.h"
#include "core/format_str.h"
#include "core/safe_unzip.h"
#include "core/totp.h"
#include "platform/c_runtime.h"
#include "platform/file_system.h"
#include "platform/process_info.h"
#include "python/uPyConverter.h"
#include "python/uPythonClass.h"
#include "python/zarnlicences_internal.h"

namespace zarn::zl {

namespace {

// Each entry point parses its arguments, hands the work to a helper, and converts the result to a
// Python object or throws. Both QR builders call MakeQr for a TQr, which owns the libqrencode
// symbol, and read it through Dark; one maps modules to caller-supplied cells, the other to pixels
// that QrPng compresses and PngChunk frames. Dark reports light past the right and bottom edges
// but does not test for negative coordinates, so callers must rule those out first. Unzip stands
// apart and works on the file system through SafeUnzip.
struct TQr {
  int width = 0;
  std::unique_ptr<QRcode, void (*)(QRcode*)> code{nullptr, QRcode_free};
  bool Dark(int x, int y) const { return x < width && y < width && (code->data[y * width + x] & 1) != 0; }
};

// Byte mode, so NUL bytes are kept; the smallest version that holds the data.
TQr MakeQr(const std::string& data) {
  TQr qr;
  // The limit of 65536 bytes also keeps the cast to int below lossless; data that passes it can
  // still be too large for a QR symbol.
  if (data.size() > 1 << 16) throw Exception("Unable to build QR code: data too large");
  // Cleared so that a value left by an earlier call is not reported as the reason for a failure
  // here.
  errno = 0;
  qr.code.reset(QRcode_encodeData(static_cast<int>(data.size()), reinterpret_cast<const unsigned char*>(data.data()),
                                  0, QR_ECLEVEL_M));
  if (!qr.code)
    throw Exception(FormatStr("Unable to build QR code: %",
                              errno == ERANGE ? std::string("data too large") : platform::ErrorText(errno)));
  qr.width = qr.code->width;
  return qr;
}

// Appends one chunk: length, type, data, checksum. The length counts the data alone, while the
// checksum covers type and data, which is why `start` is taken after the length is written. `type`
// must have four characters.
void PngChunk(std::string& out, const char* type, const std::string& data) {
  auto be32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xff);
  };
  be32(static_cast<uint32_t>(data.size()));
  const size_t start = out.size();
  out.append(type, 4);
  out += data;
  be32(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(out.data() + start), static_cast<uInt>(out.size() - start))));
}

// Longest side in pixels. At this side the raw image is 16384 * 16385 = 268451840 bytes, which
// still fits the 32-bit lengths used by zlib and the chunks.
constexpr int64_t kMaxPngSide = 16384;

// An 8-bit grey PNG: `scale` pixels a module, a light border of two modules.
bool QrPng(const TQr& qr, int scale, std::string& png) {
  // The caller has already checked this product against kMaxPngSide, so it fits an int. A symbol
  // 21 modules wide at scale 6 gives (21 + 4) * 6 = 150 pixels.
  const int side = (qr.width + 4) * scale;
  std::string raw;
  // Every row has one byte more than its pixels, for the filter type.
  raw.reserve(static_cast<size_t>(side) * (side + 1));
  for (int py = 0; py < side; ++py) {
    raw += '\0';  // filter: none
    for (int px = 0; px < side; ++px) {
      // Subtracting 2 shifts past the border: at scale 6, pixels 0 to 11 give -2 or -1 and pixel
      // 12 gives module 0. The sign tests below must come before Dark; the far border relies on
      // Dark's own bounds.
      const int x = px / scale - 2, y = py / scale - 2;
      raw += x >= 0 && y >= 0 && qr.Dark(x, y) ? '\0' : '\xff';
    }
  }
  // `size` goes in as the buffer's capacity and comes back as the compressed length, to which the
  // buffer is then cut.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string z(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 9) != Z_OK)
    return false;
  z.resize(size);
  std::string ihdr;
  for (int v : {side, side})
    for (int s = 24; s >= 0; s -= 8) ihdr += static_cast<char>((v >> s) & 0xff);
  // The explicit length is needed because the literal contains NUL bytes, at which a plain
  // conversion would stop.
  ihdr += std::string("\x08\x00\x00\x00\x00", 5);  // depth 8, grey, deflate, no filter choice, no interlace
  png = "\x89PNG\r\n\x1a\n";
  PngChunk(png, "IHDR", ihdr);
  PngChunk(png, "IDAT", z);
  PngChunk(png, "IEND", "");
  return true;
}

// The default console cells, made once: dark modules as blanks.
PPyObject DefaultCell(int which) {
  static PPyObject cells[4] = {};
  static const char* const kText[4] = {" ", "\xe2\x96\x84", "\xe2\x96\x80", "\xe2\x96\x88"};
  if (!cells[which]) cells[which] = Str(kText[which]);
  return cells[which];
}

}  // namespace

PPyObject TotpCalculateFn(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"secret", "counter", nullptr};
  const char* secret = "";
  long long counter = -1;
  PyParseArgs(args, kwargs, "|sL:totp_calculate(secret: str, counter: int = -1): int", kw, &secret, &counter);
  return Int(TotpCalculate(secret, counter));
}

PPyObject TotpValidateFn(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"secret", "token", "window_size", "timestamp", nullptr};
  const char* secret = nullptr;
  int token = -1, window = 1;
  long long timestamp = -1;  // Unix seconds; negative: now
  PyParseArgs(args, kwargs, "s|iiL:totp_validate(secret: str, token: int = -1, window_size=1, timestamp=-1): bool", kw,
              &secret, &token, &window, &timestamp);
  // Whole periods since the epoch become the counter, so timestamp 0 means counter 0, while a
  // negative one is passed on as -1.
  return Bool(TotpValidate(secret, token, window, timestamp >= 0 ? timestamp / kTotpPeriod : -1));
}

PPyObject TotpGenerateSecretFn(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"secret_len", nullptr};
  int length = 20;
  PyParseArgs(args, kwargs, "|i:totp_generate_secret(secret_len: int = 20): str", kw, &length);
  return Str(TotpGenerateSecret(length));
}

PPyObject TotpBuildRegisterUrlFn(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"issuer", "account_name", "secret", nullptr};
  const char* issuer = nullptr;
  const char* account = nullptr;
  const char* secret = nullptr;
  PyParseArgs(args, kwargs, "sss:totp_build_register_url(issuer: str, account_name: str, secret:str): str", kw, &issuer,
              &account, &secret);
  return Str(TotpBuildRegisterUrl(issuer, account, secret));
}

PPyObject JwtUnsafeParseFn(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"token", nullptr};
  const char* token = nullptr;
  PyParseArgs(args, kwargs, "z:jwt_unsafe_parse(token: str) -> dict", kw, &token);
  Json content;
  // None, a token that fails to parse and a payload that is not a JSON object all give the same
  // error.
  if (!token || JwtUnsafeParse(token, content) != jwtValid || !content.is_object()) throw Exception("Invalid JWT");
  PPyObject o = DocVariantToPyObject(content, true);
  if (!o) throw EPyErrorPending();
  return o;
}

PPyObject BuildQrcodeConsole(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"data", "TT", "TF", "FT", "FF", nullptr};
  TPyBuffer data;
  PPyObject given[4] = {};
  PyParseArgs(args, kwargs, "s*|OOOO:build_qrcode_console(data:str, TT=None,TF=None,FT=None,FF=None): List[List[]]", kw,
              &data, &given[0], &given[1], &given[2], &given[3]);
  PPyObject cell[4];
  // The order TT, TF, FT, FF matches DefaultCell's index. An omitted argument and None both select
  // the default.
  for (int i = 0; i < 4; ++i) cell[i] = given[i] && given[i] != Py().Py_None ? given[i] : DefaultCell(i);
  const TQr qr = MakeQr(data.Str());
  const int n = qr.width;
  PyRef rows(Py().PyList_New(0));
  if (!rows) throw EPyErrorPending();
  // Builds one row of n + 2 cells, asking `cellAt` for each column.
  auto addRow = [&](auto cellAt) {
    PyRef row(Py().PyList_New(n + 2));
    if (!row) throw EPyErrorPending();
    for (int x = 0; x < n + 2; ++x) {
      PPyObject c = cellAt(x);
      // PyList_SetItem takes over a reference, and the same cell object is used many times, so
      // each use needs one of its own.
      Py().Py_IncRef(c);
      Py().PyList_SetItem(row.get(), x, c);
    }
    if (Py().PyList_Append(rows.get(), row.get()) < 0) throw EPyErrorPending();
  };
  const auto border = [&](int) { return cell[3]; };
  addRow(border);
  // One console row shows two module rows. A width of 21 gives 11 such rows, the last with a light
  // lower half, and 13 rows of 23 cells with the borders.
  for (int y = 0; y < n; y += 2)
    addRow([&](int x) {
      // Handling the side columns first keeps x - 1 within 0 to n - 1 for Dark.
      if (x == 0 || x == n + 1) return cell[3];
      const bool top = qr.Dark(x - 1, y), bottom = y + 1 < n && qr.Dark(x - 1, y + 1);
      return cell[top ? (bottom ? 0 : 1) : (bottom ? 2 : 3)];
    });
  addRow(border);
  return rows.release();
}

PPyObject BuildQrcodePng(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"data", "size", nullptr};
  TPyBuffer data;
  int size = 6;
  PyParseArgs(args, kwargs, "s*|i:def build_qrcode_png(data:str, size:int=6)->bytes: ...", kw, &data, &size);
  const TQr qr = MakeQr(data.Str());
  // Multiplied in 64 bits so that a huge `size` cannot overflow. For a width of 21, size 655 gives
  // 16375 and passes; 656 gives 16400 and returns None.
  if (size < 1 || static_cast<int64_t>(qr.width + 4) * size > kMaxPngSide) return None();
  std::string png;
  if (!QrPng(qr, size, png)) return None();
  return Bytes(png);
}

// Extracts straight into the target when everything is wanted with its paths; otherwise it unpacks
// to a scratch folder and moves the chosen files. The returned list holds the paths of the files,
// without folder entries.
PPyObject Unzip(PPyObject, PPyObject args, PPyObject kwargs) {
  namespace fs = std::filesystem;
  static const char* const kw[] = {"zipfn", "target", "filenames", "extract_with_full_paths", nullptr};
  const char* zipArg = nullptr;
  const char* targetArg = nullptr;
  PPyObject names = nullptr;
  int fullPaths = 1;
  PyParseArgs(args, kwargs,
              "s|zOp:unzip(zipfn: str, target: str=None, filenames: list=None, extract_with_full_paths: bool=True) "
              "-> list",
              kw, &zipArg, &targetArg, &names, &fullPaths);
  const std::string zip = zipArg, target = targetArg && *targetArg ? targetArg : ".";
  // An empty list still counts as a filter and selects nothing; only None or an omitted argument
  // selects all.
  const bool filtered = names && names != Py().Py_None;
  const TStringArray wanted = filtered ? StringArrayFromPy(names) : TStringArray{};
  if (!platform::IsRegularFile(zip)) throw Exception(FormatStr("Zip file % does not exist.", zip));
  platform::ForceDirectories(target);
  auto want = [&](std::string name) {
    if (!filtered) return true;
    if (std::find(wanted.begin(), wanted.end(), name) != wanted.end()) return true;
    // A second look with backslashes lets the caller ask for "a/b.txt" as "a\b.txt".
    std::replace(name.begin(), name.end(), '/', '\\');
    return std::find(wanted.begin(), wanted.end(), name) != wanted.end();
  };
  TStringArray written;
  try {
    if (!filtered && fullPaths) {
      for (const auto& name : SafeUnzip(zip, target))
        if (name.empty() || name.back() != '/') written.push_back((fs::path(target) / name).string());
    } else {
      // A scratch folder inside the target, then the chosen files moved out of it.
      std::string scratch;
      // Being inside the target, the scratch folder lets files be put in place by renaming.
      if (!platform::CreateUniqueFolder(target, ".unzip-", scratch))
        throw EZipExtractError(zip, "no scratch folder in " + target);
      std::error_code ec;
      try {
        for (const auto& name : SafeUnzip(zip, scratch)) {
          if (name.empty() || name.back() == '/' || !want(name)) continue;
          // Without full paths only the last part is kept: "a/b.txt" goes to "b.txt" directly
          // under the target.
          const fs::path to = fullPaths ? fs::path(target) / name : fs::path(target) / fs::path(name).filename();
          // The entry's folders were made only under the scratch folder, so the rename needs them
          // created here too.
          fs::create_directories(to.parent_path());
          if (!platform::RenamePath((fs::path(scratch) / name).string(), to.string()))
            throw EZipExtractError(name, "cannot move into place");
          written.push_back(to.string());
        }
      } catch (...) {
        // The error-code overload reports a failed removal through `ec`, so the original exception
        // is the one rethrown. Files already moved stay in the target.
        fs::remove_all(scratch, ec);
        throw;
      }
      fs::remove_all(scratch, ec);
    }
  } catch (const EUnsafeZipMember& e) {
    throw Exception(FormatStr("Failed to Unzip % to dir %. Error on file %", zip, target, e.Member()));
  } catch (const EZipExtractError& e) {
    throw Exception(FormatStr("Failed to Unzip % to dir %. Error on file %", zip, target, e.Member()));
  }
  PPyObject list = StringArrayToPyList(written);
  if (!list) throw EPyErrorPending();
  return list;
}

}  // namespace zarn::zl
