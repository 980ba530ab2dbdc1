// A top-level JSON array read one element at a time, under the guarded reader's
// limits (core/json_reader.h), for files of many documents.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/json_reader.h"

namespace zarn {

namespace json_reader_detail {

// Builds each element of a top-level array apart (nlohmann's own builder, so duplicate
// keys and numbers come out as a whole-document parse gives them); any other value whole.
template <class TJson, class Each>
class ElementSax {
  using Dom = nlohmann::detail::json_sax_dom_parser<TJson>;

 public:
  ElementSax(Each& each, TJson& whole, bool& isArray) : each_(each), whole_(whole), isArray_(isArray) {}
  std::string error;

  bool null() { return Value([](Dom& d) { return d.null(); }); }
  bool boolean(bool v) { return Value([&](Dom& d) { return d.boolean(v); }); }
  bool number_integer(typename TJson::number_integer_t v) {
    return Value([&](Dom& d) { return d.number_integer(v); });
  }
  bool number_unsigned(typename TJson::number_unsigned_t v) {
    return Value([&](Dom& d) { return d.number_unsigned(v); });
  }
  bool number_float(typename TJson::number_float_t v, const typename TJson::string_t& s) {
    return Value([&](Dom& d) { return d.number_float(v, s); });
  }
  bool string(typename TJson::string_t& v) { return Value([&](Dom& d) { return d.string(v); }); }
  bool binary(typename TJson::binary_t& v) { return Value([&](Dom& d) { return d.binary(v); }); }
  bool key(typename TJson::string_t& v) { return dom_->key(v); }
  bool start_object(std::size_t n) { return Open([&](Dom& d) { return d.start_object(n); }); }
  bool start_array(std::size_t n) {
    if (depth_ == 0 && !dom_) {
      isArray_ = true;
      depth_ = 1;
      return true;
    }
    return Open([&](Dom& d) { return d.start_array(n); });
  }
  bool end_object() { return Close([](Dom& d) { return d.end_object(); }); }
  bool end_array() {
    if (isArray_ && depth_ == 1) {
      depth_ = 0;
      return true;
    }
    return Close([](Dom& d) { return d.end_array(); });
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = e.what();
    return false;
  }

 private:
  Dom& Begin() {
    if (!dom_) dom_ = std::make_unique<Dom>(isArray_ ? element_ : whole_, false);
    return *dom_;
  }
  // A whole element ends here: handed out, and the next one starts afresh.
  bool Ended() {
    if (isArray_ && depth_ == 1) {
      dom_.reset();
      each_(std::move(element_));
      element_ = TJson();
    }
    return true;
  }
  template <class F>
  bool Value(F f) {
    return f(Begin()) && Ended();
  }
  template <class F>
  bool Open(F f) {
    if (++depth_ > kJsonMaxDepth) {
      error = "JSON nesting deeper than " + std::to_string(kJsonMaxDepth) + " levels";
      return false;
    }
    return f(Begin());
  }
  template <class F>
  bool Close(F f) {
    --depth_;
    return f(*dom_) && Ended();
  }

  Each& each_;
  TJson& whole_;
  bool& isArray_;
  TJson element_;
  std::unique_ptr<Dom> dom_;
  int depth_ = 0;
};

}  // namespace json_reader_detail

// The text read under ReadGuardedJson's limits, with a top-level array handed to
// `each` one element at a time as each one ends, so the array is never held whole;
// any other value comes back in `value`. False, with `error`, for text the guarded
// reader refuses: the elements before the fault have been handed out by then, so a
// caller that must not act on refused text keeps its effects until the end.
template <class TJson, class Each>
bool ReadGuardedJsonElements(std::string_view text, Each&& each, bool& isArray, TJson& value,
                             std::string* error = nullptr, size_t maxBytes = kJsonMaxBytes) {
  isArray = false;
  value = TJson();
  if (text.size() > maxBytes) {
    if (error)
      *error = "JSON text of " + std::to_string(text.size()) + " bytes is larger than the " +
               std::to_string(maxBytes) + " allowed";
    return false;
  }
  json_reader_detail::ElementSax<TJson, std::remove_reference_t<Each>> sax(each, value, isArray);
  if (ReadGuardedJsonSax<TJson>(text, &sax, maxBytes)) return true;
  if (error) *error = sax.error.empty() ? "JSON text refused" : sax.error;
  return false;
}

}  // namespace zarn
