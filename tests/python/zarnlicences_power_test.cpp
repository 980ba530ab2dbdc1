// power_manage_request and its PyPowerRequest objects over the power request
// stand-in, in this process: held inside the with block, released after it.
#include <gtest/gtest.h>

#include "platform/power.h"
#include "python/zarnlicences_internal.h"
#include "tests/python/python_fixture.h"

namespace zarn {
namespace {

using test::PyExec;

// Starts the engine before touching the module. The module is static and checked with Initialized,
// so a second call in the same process adds nothing twice.
void RegisterPowerModule() {
  test::TestEngine();
  static TPythonModule mod("zltest_power");
  if (mod.Initialized()) return;
  mod.AddFunction("power_manage_request", zl::PowerManageRequest, TPyErrorPolicy::MessageOnly());
  // Lists the active requests as reason:type joined by commas, such as "x:1", and gives an empty
  // string when there are none.
  mod.AddFunction("held", [](PPyObject, PPyObject, PPyObject) {
    std::string text;
    for (const auto& r : platform::ActivePowerRequests())
      text += (text.empty() ? "" : ",") + r.reason + ":" + std::to_string(r.requestType);
    return zl::Str(text);
  });
  mod.Initialize();
}

// Covers each way a request ends: leaving the block normally or by an exception, calling __exit__
// by hand, and dropping the last reference. In the first case p stays bound after the block, so it
// is __exit__ that releases, not destruction. __exit__ returns None, which lets the exception
// through, and may be called twice. A refused type leaves nothing held.
TEST(PowerRequest, HeldForTheWithBlockOnly) {
  RegisterPowerModule();
  EXPECT_NO_THROW(PyExec(R"(
import zltest_power as z
assert z.held() == ''
with z.power_manage_request('x', 1) as p:
    assert z.held() == 'x:1', z.held()
    assert type(p).__name__ == 'PyPowerRequest'
assert z.held() == ''
try:
    with z.power_manage_request('y'):
        assert z.held() == 'y:0'
        raise KeyError('inner')
except KeyError as e:
    assert str(e) == "'inner'"
else:
    raise AssertionError('the exception was suppressed')
assert z.held() == ''
p = z.power_manage_request('twice', 3)
assert p.__exit__() is None and p.__exit__(None, None, None) is None
assert z.held() == ''
q = z.power_manage_request(reason='dropped', request_type=2)
assert z.held() == 'dropped:2'
del q
assert z.held() == ''
try:
    type(p)()
except TypeError as e:
    assert str(e) == "cannot create 'zarnlicences.PyPowerRequest' instances", str(e)
else:
    raise AssertionError('made without power_manage_request')
for bad in (7, -1):
    try:
        z.power_manage_request('bad', bad)
    except Exception as e:
        assert '87' in str(e), str(e)
    else:
        raise AssertionError('type %d accepted' % bad)
assert z.held() == ''
)"));
}

}  // namespace
}  // namespace zarn
