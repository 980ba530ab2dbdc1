// GetKBDismNames over the stand-in root named by ZARN_PLATFORM_ROOT; prints the
// number of KB names it mapped.
#include <cstdio>

#include "windowsupdate/uzarnwua.h"

int main() {
  try {
    zarn::Json map = zarn::GetKBDismNames();
    std::printf("%zu\n", map.size());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
