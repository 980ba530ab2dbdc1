#include "gridwidget/ugridchart.h"

namespace zarn {

void TSOGrid::DoShowChart() {}

}  // namespace zarn
