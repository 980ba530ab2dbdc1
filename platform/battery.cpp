/*
 * Turns the text attributes of power-supply folders into battery records and a system-wide
 * summary. ListSupplies reads the type and scope of each folder, the two predicates sort them into
 * batteries and line supplies, and IntAttr and EnergyMwh make numbers of the rest. Nothing is
 * cached, so each call reads the folders anew. A missing or malformed attribute becomes nullopt,
 * which callers pass on as an absent member or replace by a default.
 */
#include "platform/battery.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "platform/process_info.h"

namespace zarn::platform {

namespace {

namespace fs = std::filesystem;

std::string SupplyRoot() {
  std::error_code ec;
  std::string own = PlatformRoot() + "/power_supply";
  if (fs::is_directory(own, ec)) return own;
  return "/sys/class/power_supply";
}

// One attribute of a supply, without its line end; nullopt when missing or unreadable.
std::optional<std::string> Attr(const std::string& dir, const char* name) {
  std::ifstream in(dir + "/" + name, std::ios::binary);
  if (!in) return std::nullopt;
  std::string value;
  char buf[256];
  in.read(buf, sizeof buf);  // attributes are short; a longer one is cut
  value.assign(buf, static_cast<size_t>(in.gcount()));
  // A file shorter than buf sets eofbit and failbit, which is normal here; only badbit means a
  // failed read.
  if (in.bad()) return std::nullopt;
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' '))
    value.pop_back();
  return value;
}

// The whole text must be a number: "12 mV" stops stoll after 2 of 5 characters and gives nullopt.
// Out-of-range values throw and end the same way.
std::optional<int64_t> IntAttr(const std::string& dir, const char* name) {
  auto text = Attr(dir, name);
  if (!text || text->empty()) return std::nullopt;
  size_t used = 0;
  try {
    long long v = std::stoll(*text, &used);
    if (used != text->size()) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

uint32_t ClampU32(double v) {
  // Written as a negation so that NaN, which fails every comparison, also gives 0. Both range
  // tests precede the cast, which is undefined for a double that doesn't fit.
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(std::nearbyint(v));
}

int32_t ClampI32(double v) {
  if (std::isnan(v)) return 0;
  v = std::nearbyint(v);
  if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

struct Supply {
  std::string path;
  std::string type;
  std::string scope;
};

std::vector<Supply> ListSupplies() {
  std::vector<Supply> out;
  std::error_code ec;
  std::string root = SupplyRoot();
  // With the error_code forms a missing or unreadable root ends the loop instead of throwing, and
  // the list comes out empty.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string path = root + "/" + it->path().filename().string();
    out.push_back({path, Attr(path, "type").value_or(""), Attr(path, "scope").value_or("")});
  }
  // Directory order is unspecified; sorting keeps the device order stable and decides whose
  // capacity GetSystemPowerStatus takes first.
  std::sort(out.begin(), out.end(), [](const Supply& a, const Supply& b) { return a.path < b.path; });
  return out;
}

// A supply without a scope attribute has "" here and counts as a system battery.
bool IsSystemBattery(const Supply& s) { return s.type == "Battery" && s.scope != "Device"; }
bool IsLineSupply(const Supply& s) { return s.type == "Mains" || s.type == "USB"; }

// The AC line as Windows reports it: 1 online, 0 when line supplies exist and none
// is online, 255 when there is none.
uint8_t AcLine(const std::vector<Supply>& supplies) {
  bool any = false;
  for (const auto& s : supplies) {
    if (!IsLineSupply(s)) continue;
    any = true;
    // A line supply without a readable "online" counts as offline.
    if (IntAttr(s.path, "online").value_or(0) == 1) return 1;
  }
  return any ? 0 : 255;
}

// Energy in mWh from an energy attribute (µWh) or its charge twin (µAh) and the voltage.
std::optional<double> EnergyMwh(const std::string& dir, const char* energy, const char* charge) {
  if (auto e = IntAttr(dir, energy)) return static_cast<double>(*e) / 1000.0;
  auto c = IntAttr(dir, charge);
  if (!c) return std::nullopt;
  auto volts = IntAttr(dir, "voltage_min_design");
  if (!volts || *volts <= 0) volts = IntAttr(dir, "voltage_now");
  // µAh times µV is 1e-9 mWh: 4000000 µAh at 11400000 µV give 45600 mWh. With no voltage to read
  // the result is 0, not nullopt.
  return static_cast<double>(*c) * static_cast<double>(volts.value_or(0)) / 1e9;
}

// Four bytes without a terminator: "Li-poly" gives "Li-p", shorter names are padded with zero
// bytes, and "Unknown" leaves all four zero.
std::array<char, 4> Chemistry(const std::string& technology) {
  std::array<char, 4> out{};
  std::string code;
  if (technology == "Li-ion") code = "LION";
  else if (technology == "Unknown") code = "";
  else code = technology.substr(0, 4);
  std::copy(code.begin(), code.end(), out.begin());
  return out;
}

}  // namespace

std::vector<std::string> EnumBatteryDevices() {
  std::vector<std::string> out;
  for (const auto& s : ListSupplies())
    if (IsSystemBattery(s)) out.push_back(s.path);
  return out;
}

std::optional<BatteryDeviceData> ReadBatteryDevice(const std::string& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  BatteryDeviceData d;

  if (auto state = Attr(dir, "status")) {
    BatteryStatus st;
    if (*state == "Charging") st.powerState |= kBatteryCharging;
    if (*state == "Discharging") st.powerState |= kBatteryDischarging;
    if (Attr(dir, "capacity_level").value_or("") == "Critical") st.powerState |= kBatteryCritical;
    uint8_t line = AcLine(ListSupplies());
    // With no line supply listed (255), any status but "Discharging" is taken as running on line
    // power.
    if (line == 1 || (line == 255 && *state != "Discharging")) st.powerState |= kBatteryPowerOnLine;
    st.capacity = ClampU32(EnergyMwh(dir, "energy_now", "charge_now").value_or(0));
    auto microVolts = IntAttr(dir, "voltage_now");
    st.voltage = ClampU32(static_cast<double>(microVolts.value_or(0)) / 1000.0);
    // The sign comes from the status, not from the attribute: 2000000 µA at 12000000 µV is 24000
    // mW, stored as -24000 while discharging.
    double rate = 0;
    if (auto p = IntAttr(dir, "power_now")) rate = std::fabs(static_cast<double>(*p)) / 1000.0;
    else if (auto c = IntAttr(dir, "current_now"))
      rate = std::fabs(static_cast<double>(*c) * static_cast<double>(microVolts.value_or(0))) / 1e9;
    if (*state == "Discharging") rate = -rate;
    st.rate = ClampI32(rate);
    d.status = st;
  }

  d.manufacturer = Attr(dir, "manufacturer");
  d.deviceName = Attr(dir, "model_name");
  d.serialNumber = Attr(dir, "serial_number");
  d.uniqueId = fs::path(dir).filename().string();
  d.granularity = std::array<BatteryReportingScale, 4>{};

  auto year = IntAttr(dir, "manufacture_year");
  auto month = IntAttr(dir, "manufacture_month");
  auto day = IntAttr(dir, "manufacture_day");
  if (year && month && day)
    d.manufactureDate = BatteryManufactureDate{static_cast<uint32_t>(*day), static_cast<uint32_t>(*month),
                                               static_cast<uint32_t>(*year)};

  auto designed = EnergyMwh(dir, "energy_full_design", "charge_full_design");
  auto full = EnergyMwh(dir, "energy_full", "charge_full");
  if (designed || full) {
    BatteryInformation info;
    info.technology = 1;
    info.chemistry = Chemistry(Attr(dir, "technology").value_or(""));
    info.capabilities = kBatterySystemBattery;
    bool hasLevel = IntAttr(dir, "energy_now") || IntAttr(dir, "charge_now");
    // Only a percentage is known for this battery, so its capacity is marked as relative.
    if (!hasLevel && IntAttr(dir, "capacity")) info.capabilities |= kBatteryCapacityRelative;
    info.designedCapacity = ClampU32(designed.value_or(0));
    info.fullChargedCapacity = ClampU32(full.value_or(0));
    info.cycleCount = ClampU32(static_cast<double>(IntAttr(dir, "cycle_count").value_or(0)));
    info.defaultAlert1 = ClampU32(EnergyMwh(dir, "alarm", "alarm").value_or(0));
    d.information = info;
  }

  if (auto seconds = IntAttr(dir, "time_to_empty_now"); seconds && *seconds >= 0)
    d.estimatedTimeSeconds = static_cast<uint32_t>(std::min<int64_t>(*seconds, 0xFFFFFFFFll));
  if (auto temp = IntAttr(dir, "temp")) d.temperature = static_cast<uint32_t>(*temp);
  return d;
}

SystemPowerStatus GetSystemPowerStatus() {
  SystemPowerStatus out;
  auto supplies = ListSupplies();
  out.acLineStatus = AcLine(supplies);
  double now = 0, full = 0;
  bool charging = false, haveEnergy = false;
  std::optional<int64_t> firstCapacity;
  int batteries = 0;
  for (const auto& s : supplies) {
    if (!IsSystemBattery(s)) continue;
    ++batteries;
    if (Attr(s.path, "status").value_or("") == "Charging") charging = true;
    auto n = EnergyMwh(s.path, "energy_now", "charge_now");
    auto f = EnergyMwh(s.path, "energy_full", "charge_full");
    // A battery counts only when both values are known, so the two sums cover the same batteries.
    // Summing weighs them by size: 10000 of 20000 mWh and 70000 of 80000 give 80 percent.
    if (n && f) {
      now += *n;
      full += *f;
      haveEnergy = true;
    }
    if (!firstCapacity) firstCapacity = IntAttr(s.path, "capacity");
  }
  // batteryLifePercent keeps its default of 255 here.
  if (batteries == 0) {
    out.batteryFlag = 128;
    return out;
  }
  int percent = -1;
  if (haveEnergy && full > 0) percent = static_cast<int>(std::nearbyint(100.0 * now / full));
  else if (firstCapacity) percent = static_cast<int>(*firstCapacity);
  // Catches the -1 of "nothing known" as well as a level above full; charging is then not reported
  // either.
  if (percent < 0 || percent > 100) {
    out.batteryFlag = 255;
    out.batteryLifePercent = 255;
    return out;
  }
  out.batteryLifePercent = static_cast<uint8_t>(percent);
  uint8_t flag = 0;
  // 33 to 66 percent sets no level bit. The test for 5 must come before the one for 33, which
  // would also match. Charging is added on top: 80 percent while charging gives 1 | 8 = 9.
  if (percent > 66) flag = 1;
  else if (percent < 5) flag = 4;
  else if (percent < 33) flag = 2;
  if (charging) flag |= 8;
  out.batteryFlag = flag;
  return out;
}

}  // namespace zarn::platform
