// TSOGridEditor: the column editor dialog of a grid.
#pragma once

#include "gridwidget/sogrid.h"
