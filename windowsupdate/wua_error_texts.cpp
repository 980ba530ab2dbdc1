// Result texts of Windows Update codes, and the texts of agent failures.
#include "windowsupdate/uzarnwua.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "platform/system_messages.h"

namespace zarn {

namespace {

// Turns a numeric result code into a readable text and builds the message of a caught failure.
// WuaExceptionText puts the hex code and its text in front of the message for the two exception
// types that carry a code. WUErrorCodeToText tries the row table first, then the system's
// messages.
struct ErrorRow {
  uint32_t code;
  const char* name;
  const char* text;
};

constexpr ErrorRow kRows[] = {
#include "wua_error_texts.inc"
};

}  // namespace

std::string WuaHex(uint32_t code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", code);
  return buf;
}

std::string WUErrorCodeToText(int64_t code) {
  // Signed and unsigned forms meet here: -2145124329 becomes 0x80240017.
  uint32_t c = static_cast<uint32_t>(code);
  if (c == 0) return "Successful";
  // Binary search: the rows must stay sorted by ascending code.
  auto it = std::lower_bound(std::begin(kRows), std::end(kRows), c,
                             [](const ErrorRow& row, uint32_t v) { return row.code < v; });
  if (it != std::end(kRows) && it->code == c) return it->text;
  try {
    std::string text = platform::SystemMessageText(c);
    if (!text.empty()) return text;
  } catch (const std::exception&) {
    // A failed lookup is a miss.
  }
  return "Unknown error code";
}

std::string WuaExceptionText(const std::exception& e) {
  if (auto* ole = dynamic_cast<const EOleSysError*>(&e))
    return WuaHex(ole->ErrorCode()) + " \"" + WUErrorCodeToText(ole->ErrorCode()) + "\" " + e.what();
  if (auto* wua = dynamic_cast<const platform::EWuaError*>(&e))
    return WuaHex(wua->Code()) + " \"" + WUErrorCodeToText(wua->Code()) + "\" " + e.what();
  return e.what();
}

}  // namespace zarn
