// Readers of WMI classes returning document arrays, and the service-running test.
// Conditions are WQL WHERE clauses: = <> != < > <= >= LIKE, AND, OR, NOT,
// parentheses, quoted strings, numbers, TRUE, FALSE and NULL.
#pragma once

#include <string>
#include <vector>

#include "core/zarn_errors.h"
#include "core/zarn_json.h"

namespace zarn {

// A failing WMI call; the message is "OLE error XXXXXXXX" with the HRESULT in hex.
class EOleSysError : public EZarnException {
 public:
  explicit EOleSysError(uint32_t hresult);
  const char* ClassName() const noexcept override { return "EOleSysError"; }
  uint32_t ErrorCode() const noexcept { return code_; }

 private:
  uint32_t code_;
};

constexpr uint32_t WBEM_E_INVALID_CLASS = 0x80041010;
constexpr uint32_t WBEM_E_INVALID_QUERY = 0x80041017;

constexpr const char* kWmiDefaultNamespace = "root\\CIMV2";

// "SELECT <names or *> FROM <class> [<condition>]": one object per instance, with
// the named properties in the given order (null when missing), or all of them.
// An unknown class raises EOleSysError 80041010, a condition that is not a valid
// WHERE clause 80041017.
void WmiQuery(const std::string& className, const std::vector<std::string>& propertyNames,
              const std::string& condition, Json& result,
              const std::string& nameSpace = kWmiDefaultNamespace);

// Every instance whose properties equal all the filter values (AND; none: all),
// each once, with all its properties.
void WmiGetObject(const std::string& className, const std::vector<std::string>& filterNames,
                  const std::vector<Json>& filterValues, Json& result,
                  const std::string& nameSpace = kWmiDefaultNamespace);

// True when the local service is running; false when it cannot be queried.
bool IsServiceRunning(const std::string& serviceName);

}  // namespace zarn
