// --memcache: the local key/value cache served for the life of this run, and its self-test.
#include "cli/zarnget.h"
#include "connections/uzarnmemcache.h"
#include "core/names_dates.h"

namespace zarn {

void PZarnGet::StartMemcache() {
  TZarnMemcacheServerOptions o;
  o.port = GetOptionValue("memcache");
  o.useTls = GetOptionValue("memcache_tls") == "1";
  // The token check stays on unless asked off: without it any local process (or a web page
  // posting cross-site) writes every value.
  o.requireToken = GetOptionValue("memcache_auth") != "0";
  // Failures are not caught: the run ends with the outer report.
  memcacheServer_ = std::make_shared<TZarnMemcacheServer>(o);
  PrintFmt("ZarnMemcache server started on port %", {o.port});
  TZarnMemcacheClient client({.port = o.port, .useTls = o.useTls, .timeoutMs = 2000, .authenticate = true});
  client.SetValue("started", DateTimeToIsoStr(NowLocal()), -1);
  std::string value;
  client.GetValue("started", "ERROR", value);
  Print(value);
  Print(client.LastError());
  PrintFmt("Keys Count %", {std::to_string(client.Count())});
}

}  // namespace zarn
