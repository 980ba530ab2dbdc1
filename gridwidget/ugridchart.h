// TVisGridChartForm: the pie chart of one grid column's values.
#pragma once

#include "gridwidget/sogrid.h"
