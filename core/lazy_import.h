// Definitions of a C library's functions that open the library on their first call,
// so that the program starts without mapping libraries most commands never use.
//
// ZARN_LAZY_IMPORT(soname, function, arity) defines `function` with the type its
// header declares (a wrong arity fails to compile: two C functions of one name); the
// call goes to the library's own function, found once. The build takes the soname
// from the library file it would otherwise link (see zarn_soname in cmake/zarn.cmake).
#pragma once

#include <cstddef>
#include <tuple>

#include "platform/plugin_loader.h"

namespace zarn::lazy {

template <typename F>
struct Signature;
template <typename R, typename... A>
struct Signature<R (*)(A...)> {
  using Ret = R;
  using Args = std::tuple<A...>;
};
template <typename F>
using Ret = typename Signature<F>::Ret;
template <typename F, std::size_t I>
using Arg = std::tuple_element_t<I, typename Signature<F>::Args>;

template <typename F>
F Resolve(const char* soname, const char* name) {
  return reinterpret_cast<F>(platform::LazyLibrarySymbol(soname, name));
}

}  // namespace zarn::lazy

#define ZARN_LAZY_A(f, i) ::zarn::lazy::Arg<decltype(&f), i>
#define ZARN_LAZY_BODY(so, f, ...)                                                     \
  {                                                                                    \
    static const auto real = ::zarn::lazy::Resolve<decltype(&f)>(so, #f);              \
    return real(__VA_ARGS__);                                                          \
  }
#define ZARN_LAZY_HEAD(f) extern "C" ::zarn::lazy::Ret<decltype(&f)> f
#define ZARN_LAZY_0(so, f) ZARN_LAZY_HEAD(f)() ZARN_LAZY_BODY(so, f, )
#define ZARN_LAZY_1(so, f) ZARN_LAZY_HEAD(f)(ZARN_LAZY_A(f, 0) a) ZARN_LAZY_BODY(so, f, a)
#define ZARN_LAZY_2(so, f) ZARN_LAZY_HEAD(f)(ZARN_LAZY_A(f, 0) a, ZARN_LAZY_A(f, 1) b) ZARN_LAZY_BODY(so, f, a, b)
#define ZARN_LAZY_3(so, f) \
  ZARN_LAZY_HEAD(f)(ZARN_LAZY_A(f, 0) a, ZARN_LAZY_A(f, 1) b, ZARN_LAZY_A(f, 2) c) ZARN_LAZY_BODY(so, f, a, b, c)
#define ZARN_LAZY_4(so, f)                                                                         \
  ZARN_LAZY_HEAD(f)(ZARN_LAZY_A(f, 0) a, ZARN_LAZY_A(f, 1) b, ZARN_LAZY_A(f, 2) c, ZARN_LAZY_A(f, 3) d) \
  ZARN_LAZY_BODY(so, f, a, b, c, d)
#define ZARN_LAZY_5(so, f)                                                                          \
  ZARN_LAZY_HEAD(f)(ZARN_LAZY_A(f, 0) a, ZARN_LAZY_A(f, 1) b, ZARN_LAZY_A(f, 2) c, ZARN_LAZY_A(f, 3) d, \
                    ZARN_LAZY_A(f, 4) e) ZARN_LAZY_BODY(so, f, a, b, c, d, e)
#define ZARN_LAZY_6(so, f)                                                                          \
  ZARN_LAZY_HEAD(f)(ZARN_LAZY_A(f, 0) a, ZARN_LAZY_A(f, 1) b, ZARN_LAZY_A(f, 2) c, ZARN_LAZY_A(f, 3) d, \
                    ZARN_LAZY_A(f, 4) e, ZARN_LAZY_A(f, 5) g) ZARN_LAZY_BODY(so, f, a, b, c, d, e, g)
#define ZARN_LAZY_7(so, f)                                                                          \
  ZARN_LAZY_HEAD(f)(ZARN_LAZY_A(f, 0) a, ZARN_LAZY_A(f, 1) b, ZARN_LAZY_A(f, 2) c, ZARN_LAZY_A(f, 3) d, \
                    ZARN_LAZY_A(f, 4) e, ZARN_LAZY_A(f, 5) g, ZARN_LAZY_A(f, 6) h)                  \
  ZARN_LAZY_BODY(so, f, a, b, c, d, e, g, h)
#define ZARN_LAZY_8(so, f)                                                                          \
  ZARN_LAZY_HEAD(f)(ZARN_LAZY_A(f, 0) a, ZARN_LAZY_A(f, 1) b, ZARN_LAZY_A(f, 2) c, ZARN_LAZY_A(f, 3) d, \
                    ZARN_LAZY_A(f, 4) e, ZARN_LAZY_A(f, 5) g, ZARN_LAZY_A(f, 6) h, ZARN_LAZY_A(f, 7) i) \
  ZARN_LAZY_BODY(so, f, a, b, c, d, e, g, h, i)
#define ZARN_LAZY_IMPORT(so, f, arity) ZARN_LAZY_##arity(so, f)
