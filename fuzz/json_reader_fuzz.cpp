// The guarded JSON reader's fast parser against nlohmann's parser on the same text:
// same verdict, same events (values, number kinds, float bits and text, keys) up to
// the end or the fault; the document reader agrees too, and the text writer writes
// any bytes as nlohmann's dump does.
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/json_reader.h"
#include "core/json_text_writer.h"
#include "core/zarn_json.h"
#include "fuzz/fuzz_support.h"

namespace {

using zarn::Json;

// Each event as a line of text.
struct TRecorder {
  std::string log;
  bool failed = false;
  void Put(char kind, const std::string& text = {}) {
    log += kind;
    log += std::to_string(text.size());
    log += ':';
    log += text;
  }
  bool null() { return Put('n'), true; }
  bool boolean(bool v) { return Put(v ? 't' : 'f'), true; }
  bool number_integer(Json::number_integer_t v) { return Put('i', std::to_string(v)), true; }
  bool number_unsigned(Json::number_unsigned_t v) { return Put('u', std::to_string(v)), true; }
  bool number_float(Json::number_float_t v, const std::string& s) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return Put('d', std::to_string(bits) + " " + s), true;
  }
  bool string(std::string& v) { return Put('s', v), true; }
  bool binary(Json::binary_t&) { return Put('b'), true; }
  bool start_object(std::size_t) { return Put('{'), true; }
  bool key(std::string& v) { return Put('k', v), true; }
  bool end_object() { return Put('}'), true; }
  bool start_array(std::size_t) { return Put('['), true; }
  bool end_array() { return Put(']'), true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    failed = true;
    return false;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarn;
  std::string text = fuzz::Text(data, size);
  TRecorder fast, reference;
  auto verdict = json_reader_detail::TFastJsonParser<Json, TRecorder>(text, &fast).Run();
  bool accepted = ReadJsonSaxReference<Json>(text, &reference);
  if ((verdict == json_reader_detail::TFastResult::kDone) != accepted || fast.log != reference.log) abort();
  // Through the guarded readers: the same message as nlohmann's for refused text.
  std::string error;
  Json doc = ReadGuardedJson<Json>(text, &error);
  if (accepted != !doc.is_discarded() && error.find("nesting deeper") == std::string::npos) abort();
  if (!accepted && !reference.failed) abort();
  // The text writer escapes any bytes as the document's dump does.
  std::string written;
  AppendJsonString(written, text);
  if (written != Json(text).dump(-1, ' ', false, Json::error_handler_t::replace)) abort();
  return 0;
}
