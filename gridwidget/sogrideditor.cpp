#include "gridwidget/sogrideditor.h"

namespace zarn {

void TSOGrid::DoAdvancedCustomizeColumns() {}

}  // namespace zarn
