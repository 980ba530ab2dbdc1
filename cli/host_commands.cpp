// Host information words: the firmware facts and the host inventory document.
#include "cli/zarnget.h"

#include "core/smbios_info.h"
#include "core/zarncommon.h"

namespace zarn {

void PZarnGet::DoBiosInfo() { Result["result"] = GetBiosInfos(); }
void PZarnGet::DoDmiInfo() { Result["result"] = GetDmiInfos(); }
void PZarnGet::DoSysInfo() {
  Json doc;
  GetHostInfos(doc);
  Result["result"] = doc;
}

}  // namespace zarn
