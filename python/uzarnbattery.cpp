/*
 * Collects the data of one battery into a flat record and turns it into JSON. GetBatteryInfos
 * calls Init, which clears the record, lists the devices and, for a valid index, has
 * ReadBatteryDevice copy what the platform returned and derive times and current from it. That
 * method ends with PowerStatusText, so the system-wide status is filled only when a battery was
 * read. Fields whose query gave nothing keep their defaults, and ToJson writes them all the same.
 */
#include "python/uzarnbattery.h"

#include <cmath>
#include <limits>

#include "platform/battery.h"

namespace zarn {

namespace {

// Derived values: computed in double, halves to even, kept in the 32-bit range; a
// division by zero gives 0.
int32_t Round32(double v) {
  // NaN compares false with both limits below and would reach the cast, so it is caught here.
  if (!std::isfinite(v)) return 0;
  v = std::nearbyint(v);
  // The limits are tested before the cast, because converting a double outside the int32_t range
  // is undefined.
  if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

double Div(double a, double b) { return b == 0 ? 0 : a / b; }

// Clamps instead of wrapping: 0xFFFFFFFF becomes 2147483647, not -1.
int32_t I32(uint32_t v) { return v > 0x7FFFFFFFu ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(v); }

// Reports one capability only, so the order of the tests is a ranking: when bits 1 and 2 are both
// set, bit 2 is never named.
std::string Feature(uint32_t caps) {
  if (caps & platform::kBatteryCapacityRelative) return "Capacity Relative";
  if (caps & 0x20000000u) return "Is Short Term";
  if (caps & 1u) return "Set Charge Supported";
  if (caps & 2u) return "Set Discharge Supported";
  if (caps & platform::kBatterySystemBattery) return "System Battery";
  return "";
}

}  // namespace

int32_t TBatteryInfos::EnumBatteries() {
  available_batteries = platform::EnumBatteryDevices();
  return static_cast<int32_t>(available_batteries.size());
}

void TBatteryInfos::Init(int32_t index) {
  *this = TBatteryInfos{};
  // The index check here and the one in ReadBatteryDevice rely on this count matching
  // available_batteries. EnumBatteries refreshes the list but not battery_count, so the result
  // must be stored.
  battery_count = EnumBatteries();
  if (index >= 0 && index < battery_count) ReadBatteryDevice(index);
}

void TBatteryInfos::ReadBatteryDevice(int32_t index) {
  if (index < 0 || index >= battery_count) return;
  auto data = platform::ReadBatteryDevice(available_batteries[static_cast<size_t>(index)]);
  if (!data) return;
  if (data->status) {
    const auto& st = *data->status;
    on_main_line = false;
    // The first matching bit gives the text, so a battery charging on AC reads "Charging" and only
    // on_main_line tells of the line. With no match the text stays empty.
    if (st.powerState & platform::kBatteryCharging) power_status = "Charging";
    else if (st.powerState & platform::kBatteryCritical) power_status = "Critical";
    else if (st.powerState & platform::kBatteryDischarging) power_status = "Discharging";
    else if (st.powerState & platform::kBatteryPowerOnLine) power_status = "Power on line";
    // The line bit says whether the machine runs on AC, whatever the charge state.
    on_main_line = (st.powerState & platform::kBatteryPowerOnLine) != 0;
    capacity_mwh = I32(st.capacity);
    // An unknown voltage is stored as 0, which Div later turns into a current of 0.
    voltage_mv = st.voltage == platform::kBatteryUnknownVoltage ? 0 : I32(st.voltage);
    power_mw = st.rate;
  }
  if (data->manufacturer) manufacturer = *data->manufacturer;
  if (data->deviceName) name = *data->deviceName;
  if (data->serialNumber) serialnr = *data->serialNumber;
  if (data->uniqueId) id = *data->uniqueId;
  if (data->granularity) {
    // Cleared so that a repeated read replaces the scales. Both lists grow together, and equal
    // positions belong to the same scale.
    granularities_mwh.clear();
    capacities_mwh.clear();
    for (const auto& scale : *data->granularity) {
      granularities_mwh.push_back(I32(scale.granularity));
      capacities_mwh.push_back(I32(scale.capacity));
    }
  }
  if (data->manufactureDate) {
    const auto& d = *data->manufactureDate;
    manufacture_date = std::to_string(d.day) + "." + std::to_string(d.month) + "." + std::to_string(d.year);
  }
  if (data->information) {
    const auto& info = *data->information;
    chemical.assign(info.chemistry.data(), info.chemistry.size());
    // The array may be full without a closing zero byte, so the whole of it is copied first and
    // then cut at the first zero, if there is one.
    chemical.resize(chemical.find('\0') == std::string::npos ? chemical.size() : chemical.find('\0'));
    if (info.technology == 0) technology = "Not recharcheable";
    else if (info.technology == 1) technology = "Recharcheable";
    designed_capacity_mwh = I32(info.designedCapacity);
    full_capacity_mwh = I32(info.fullChargedCapacity);
    // With 50000 designed, 40000 full and 20000 current capacity, total is 1.25 * 60 = 75, first
    // is 1.25 * 20000 = 25000, and remaining is 25000 * 75 / 50000 = 37.5, rounded to 38. A full
    // capacity of 0 makes all three 0.
    total_time_min = Round32(Div(designed_capacity_mwh, full_capacity_mwh) * 60);
    int32_t first = Round32(total_time_min / 60.0 * capacity_mwh);
    // The cast makes the product a double; as int32_t it could overflow.
    remaining_time_min = Round32(Div(static_cast<double>(first) * total_time_min, designed_capacity_mwh));
    cycles_count = I32(info.cycleCount);
    alarm1_mwh = I32(info.defaultAlert1);
    alarm2_mwh = I32(info.defaultAlert2);
    critical_mwh = I32(info.criticalBias);
    feature = Feature(info.capabilities);
  }
  if (data->estimatedTimeSeconds) {
    // The platform's own estimate replaces the computed one only within 1 to 999 whole minutes:
    // 5430 s gives 90, while 59 s gives 0 and is ignored, as are very large values.
    uint32_t minutes = *data->estimatedTimeSeconds / 60;
    if (minutes >= 1 && minutes <= 999) remaining_time_min = static_cast<int32_t>(minutes);
  }
  temperature = data->temperature && *data->temperature != 0 ? I32(*data->temperature) : 0;
  // A rate of 0 falls back to the capacity figure, and the sign is dropped. A rate of -15000 at
  // 12000 mV gives 1.25 * 1000 = 1250.
  double drawn = std::fabs(static_cast<double>(power_mw != 0 ? power_mw : capacity_mwh));
  current_ma = Round32(Div(drawn, voltage_mv) * 1000);
  PowerStatusText();
}

void TBatteryInfos::PowerStatusText() {
  auto ps = platform::GetSystemPowerStatus();
  // Every branch here assigns, while the later steps append, so this switch must come first to
  // replace any earlier text.
  switch (ps.acLineStatus) {
    case 0: battery_status = "System is battery powered"; break;
    case 1: battery_status = "System is powered on main AC line"; break;
    default: battery_status = "Unknown power status"; break;
  }
  switch (ps.batteryFlag) {
    case 0: battery_status += ", Discharging"; break;
    case 1: battery_status += ", Capacity high"; break;
    case 2: battery_status += ", Warning ! capacity is low"; break;
    case 4: battery_status += ", Critical ! capacity is very low"; break;
    case 8: battery_status += ", Charging"; break;
    case 128: battery_status += ", No system-battery"; break;
    case 255: battery_status += ", Unknown battery status"; break;
    default: break;  // a combination of bits has no text
  }
  if (ps.systemStatusFlag == 0) battery_status += ", Battery saver OFF";
  else if (ps.systemStatusFlag == 1) battery_status += ", Battery saver ON";
  // 255 marks an unknown charge level and is reported as -1, which cannot be mistaken for a
  // percentage.
  battery_percent = ps.batteryLifePercent == 255 ? -1 : ps.batteryLifePercent;
}

Json TBatteryInfos::ToJson() const {
  // The keys are what scripts look up, so renaming one changes their interface. The set of keys is
  // the same whether or not a battery was read.
  return Json{{"on_main_line", on_main_line},
              {"power_status", power_status},
              {"capacity_mwh", capacity_mwh},
              {"voltage_mv", voltage_mv},
              {"current_ma", current_ma},
              {"power_mw", power_mw},
              {"manufacturer", manufacturer},
              {"manufacture_date", manufacture_date},
              {"name", name},
              {"serialnr", serialnr},
              {"id", id},
              {"chemical", chemical},
              {"technology", technology},
              {"feature", feature},
              {"granularities_mwh", granularities_mwh},
              {"capacities_mwh", capacities_mwh},
              {"designed_capacity_mwh", designed_capacity_mwh},
              {"full_capacity_mwh", full_capacity_mwh},
              {"remaining_time_min", remaining_time_min},
              {"total_time_min", total_time_min},
              {"cycles_count", cycles_count},
              {"alarm1_mwh", alarm1_mwh},
              {"alarm2_mwh", alarm2_mwh},
              {"critical_mwh", critical_mwh},
              {"temperature", temperature},
              {"battery_count", battery_count},
              {"available_batteries", available_batteries},
              {"battery_status", battery_status},
              {"battery_percent", battery_percent}};
}

Json GetBatteryInfos(int32_t index) {
  Json out = Json::array();
  TBatteryInfos infos;
  if (index == -1) {
    // Index -1 reads no device; this call only supplies the count for the loop.
    infos.Init(-1);
    for (int32_t i = 0; i < infos.battery_count; ++i) {
      TBatteryInfos one;
      // Init lists the devices afresh each time, so if a battery disappears during the loop, an
      // index past the new count still yields an object, with its battery fields at their
      // defaults.
      one.Init(i);
      out.push_back(one.ToJson());
    }
  } else {
    // An index without a battery, such as -2 or one past the end, still gives one object, holding
    // just the count and the device list besides defaults.
    infos.Init(index);
    out.push_back(infos.ToJson());
  }
  return out;
}

}  // namespace zarn
