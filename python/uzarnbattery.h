// Batteries of the machine and the system power status as JSON objects, for the
// scripts' battery function. Every query goes through the platform's battery
// facility; no error leaves the probe, a failed query leaves its fields empty.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/zarn_json.h"

namespace zarn {

struct TBatteryInfos {
  bool on_main_line = true;
  std::string power_status;
  int32_t capacity_mwh = 0, voltage_mv = 0, current_ma = 0, power_mw = 0;
  std::string manufacturer, manufacture_date, name, serialnr, id, chemical, technology, feature;
  std::vector<int32_t> granularities_mwh, capacities_mwh;
  int32_t designed_capacity_mwh = 0, full_capacity_mwh = 0, remaining_time_min = 0, total_time_min = 0,
          cycles_count = 0, alarm1_mwh = 0, alarm2_mwh = 0, critical_mwh = 0, temperature = 0,
          battery_count = 0;
  std::vector<std::string> available_batteries;
  std::string battery_status;
  int32_t battery_percent = 0;

  // Empties the record, counts the batteries and reads the one at index when there is one.
  void Init(int32_t index);
  int32_t EnumBatteries();
  void ReadBatteryDevice(int32_t index);
  void PowerStatusText();
  Json ToJson() const;
};

// One object per battery for index -1 ([] without batteries); else exactly one object.
Json GetBatteryInfos(int32_t index);

}  // namespace zarn
