// The battery probe over power-supply trees placed in the platform root.
#include "python/uzarnbattery.h"

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "platform/battery.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

using Attrs = std::map<std::string, std::string>;

// Each test gets a new folder that mimics the kernel's power supply class: one folder per supply,
// one file per attribute.
class BatteryTree : public ::testing::Test {
 protected:
  test::TempDir dir;
  // Must stay below dir: members are initialised in declaration order, and this one reads dir's
  // path.
  test::EnvVar root{"ZARN_PLATFORM_ROOT", dir.path().c_str()};

  void SetUp() override { std::filesystem::create_directories(dir / "power_supply"); }

  // Ends values with a newline, as the kernel does. A second call for the same name adds
  // attributes to that supply, which ReadsUnitsCapacitiesAndStrings relies on.
  void Supply(const std::string& name, const Attrs& attrs) {
    for (const auto& [key, value] : attrs) test::WriteFile(dir / ("power_supply/" + name + "/" + key), value + "\n");
  }

  // A 50 Wh battery at the given level.
  void Battery(const std::string& name, const std::string& status, int percent) {
    // Energies are in microwatt-hours. One percent of 50000000 is 500000, so level 60 writes
    // energy_now as 30000000, or 30 Wh.
    Supply(name, {{"type", "Battery"},
                  {"status", status},
                  {"energy_full_design", "60000000"},
                  {"energy_full", "50000000"},
                  {"energy_now", std::to_string(percent * 500000)},
                  {"voltage_now", "12000000"},
                  {"power_now", "10000000"},
                  {"capacity", std::to_string(percent)},
                  {"technology", "Li-ion"},
                  {"manufacturer", "ACME"},
                  {"model_name", "Cell 9"},
                  {"serial_number", "42"},
                  {"cycle_count", "17"}});
  }
  void Mains(bool online) { Supply("AC", {{"type", "Mains"}, {"online", online ? "1" : "0"}}); }
};

// Index -1 asks for all batteries and may give an empty list, while index 0 gives one object even
// with no battery, holding the mains state and empty values.
TEST_F(BatteryTree, NoBatteryGivesEmptyListOrOneEmptyObject) {
  Mains(true);
  EXPECT_EQ(GetBatteryInfos(-1), Json::array());
  Json one = GetBatteryInfos(0);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["battery_count"], 0);
  EXPECT_EQ(one[0]["on_main_line"], true);
  EXPECT_EQ(one[0]["battery_status"], "");
  EXPECT_EQ(one[0].size(), 29u);
  // Sorted keys would put battery_percent ahead of on_main_line, so these two checks pin the order
  // in which the probe inserts its keys.
  EXPECT_EQ(one[0].begin().key(), "on_main_line");
  EXPECT_EQ((--one[0].end()).key(), "battery_percent");
}

// The first three fields are written into the tree, the last three are expected back.
struct StatusRow {
  const char* status;
  int percent;
  bool acOnline;
  const char* powerStatus;
  bool onMainLine;
  const char* text;
};

// The text is built from the power source, an optional word on charging or capacity, and the
// battery saver state.
TEST_F(BatteryTree, StatusWordsAndPowerStatusText) {
  const StatusRow rows[] = {
      {"Charging", 50, true, "Charging", true, "System is powered on main AC line, Charging, Battery saver OFF"},
      // high and charging is a combination of flags: no flag text
      {"Charging", 80, true, "Charging", true, "System is powered on main AC line, Battery saver OFF"},
      {"Discharging", 20, false, "Discharging", false,
       "System is battery powered, Warning ! capacity is low, Battery saver OFF"},
      {"Discharging", 3, false, "Discharging", false,
       "System is battery powered, Critical ! capacity is very low, Battery saver OFF"},
      {"Full", 100, true, "Power on line", true, "System is powered on main AC line, Capacity high, Battery saver OFF"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.status) + " " + std::to_string(row.percent));
    // SetUp runs once per test, not per row, so the tree of the previous row has to be cleared
    // here.
    std::filesystem::remove_all(dir / "power_supply");
    Battery("BAT0", row.status, row.percent);
    Mains(row.acOnline);
    Json one = GetBatteryInfos(0)[0];
    EXPECT_EQ(one["power_status"], row.powerStatus);
    EXPECT_EQ(one["on_main_line"], row.onMainLine);
    EXPECT_EQ(one["battery_status"], row.text);
    EXPECT_EQ(one["battery_percent"], row.percent);
  }
}

TEST_F(BatteryTree, ReadsUnitsCapacitiesAndStrings) {
  Battery("BAT0", "Discharging", 50);
  // Adds to the folder Battery made. time_to_empty_now is in seconds: 5400 / 60 gives the 90
  // minutes expected below.
  Supply("BAT0", {{"manufacture_year", "2019"}, {"manufacture_month", "3"}, {"manufacture_day", "5"},
                  {"temp", "315"}, {"time_to_empty_now", "5400"}});
  Json b = GetBatteryInfos(0)[0];
  // Level 50 wrote 50 * 500000 = 25000000 microwatt-hours, which is 25000 mWh.
  EXPECT_EQ(b["capacity_mwh"], 25000);
  EXPECT_EQ(b["voltage_mv"], 12000);
  // power_now is written without a sign; the minus comes from the Discharging status.
  EXPECT_EQ(b["power_mw"], -10000);
  EXPECT_EQ(b["current_ma"], 833);  // 10000 mW / 12000 mV
  EXPECT_EQ(b["designed_capacity_mwh"], 60000);
  EXPECT_EQ(b["full_capacity_mwh"], 50000);
  EXPECT_EQ(b["total_time_min"], 72);
  EXPECT_EQ(b["remaining_time_min"], 90);  // the estimate of 90 minutes replaces the computed value
  // Day, month and year are joined without leading zeros.
  EXPECT_EQ(b["manufacture_date"], "5.3.2019");
  EXPECT_EQ(b["manufacturer"], "ACME");
  EXPECT_EQ(b["name"], "Cell 9");
  EXPECT_EQ(b["serialnr"], "42");
  // The id is the supply's folder name, while the name above comes from model_name.
  EXPECT_EQ(b["id"], "BAT0");
  EXPECT_EQ(b["chemical"], "LION");
  EXPECT_EQ(b["technology"], "Recharcheable");
  EXPECT_EQ(b["feature"], "System Battery");
  EXPECT_EQ(b["cycles_count"], 17);
  // Passed on unscaled: the kernel gives tenths of a degree, so 315 stands for 31.5 degrees
  // Celsius.
  EXPECT_EQ(b["temperature"], 315);
  EXPECT_EQ(b["granularities_mwh"], Json::array({0, 0, 0, 0}));
  EXPECT_EQ(b["capacities_mwh"], Json::array({0, 0, 0, 0}));
}

// With charge files instead of energy files, capacity is charge times voltage_min_design: 5 Ah *
// 11.1 V = 55.5 Wh. Using voltage_now would give 60 Wh, so the two voltages differ on purpose to
// tell them apart.
TEST_F(BatteryTree, ChargeUnitsConvertWithTheDesignVoltage) {
  Supply("BAT0", {{"type", "Battery"},
                  {"status", "Discharging"},
                  {"charge_full_design", "5000000"},  // 5 Ah at 11.1 V
                  {"charge_full", "4000000"},
                  {"charge_now", "2000000"},
                  {"voltage_min_design", "11100000"},
                  {"voltage_now", "12000000"},
                  {"current_now", "1000000"},
                  {"technology", "Li-poly"}});
  Json b = GetBatteryInfos(0)[0];
  EXPECT_EQ(b["designed_capacity_mwh"], 55500);
  EXPECT_EQ(b["full_capacity_mwh"], 44400);
  EXPECT_EQ(b["capacity_mwh"], 22200);
  EXPECT_EQ(b["power_mw"], -12000);  // 1 A at 12 V
  // Li-ion has its own code, LION, but this technology comes out as its first four characters.
  EXPECT_EQ(b["chemical"], "Li-p");
}

// Voltage and both full capacities are zero, and there is no power or current file. The derived
// values must come out as 0 although energy_now is not zero.
TEST_F(BatteryTree, ZeroDivisorsGiveZero) {
  Supply("BAT0", {{"type", "Battery"},
                  {"status", "Discharging"},
                  {"energy_full_design", "0"},
                  {"energy_full", "0"},
                  {"energy_now", "1000"},
                  {"voltage_now", "0"}});
  Json b = GetBatteryInfos(0)[0];
  EXPECT_EQ(b["current_ma"], 0);
  EXPECT_EQ(b["total_time_min"], 0);
  EXPECT_EQ(b["remaining_time_min"], 0);
}

// BAT1 is created first to show that the result is ordered by name, not by creation. The third
// supply is a battery too, but its Device scope keeps it out of the count.
TEST_F(BatteryTree, TwoBatteriesShareTheEnumerationAndDeviceCellsDontCount) {
  Battery("BAT1", "Discharging", 40);
  Battery("BAT0", "Discharging", 60);
  Supply("hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"}});
  Mains(false);
  Json all = GetBatteryInfos(-1);
  ASSERT_EQ(all.size(), 2u);
  Json paths = Json::array({dir / "power_supply/BAT0", dir / "power_supply/BAT1"});
  for (const auto& b : all) {
    // Both objects repeat the same count and path list, so either one describes the whole set.
    EXPECT_EQ(b["battery_count"], 2);
    EXPECT_EQ(b["available_batteries"], paths);
  }
  EXPECT_EQ(all[0]["id"], "BAT0");
  EXPECT_EQ(all[1]["id"], "BAT1");
  // 60 and 40 percent of 50 Wh are 30 and 20 Wh, and 50 of 100 Wh is 50 percent. BAT0 alone would
  // show 60.
  EXPECT_EQ(all[0]["battery_percent"], 50);  // energy summed over both
}

// With one battery, 1 is just past the end, and -2 is negative without being the -1 that asks for
// all.
TEST_F(BatteryTree, OutOfRangeIndexHoldsOnlyTheEnumeration) {
  Battery("BAT0", "Discharging", 60);
  for (int index : {1, -2}) {
    Json b = GetBatteryInfos(index);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0]["battery_count"], 1);
    // No mains supply is placed here, and the answer is true although the battery discharges.
    EXPECT_EQ(b[0]["on_main_line"], true);
    EXPECT_EQ(b[0]["capacity_mwh"], 0);
    EXPECT_EQ(b[0]["battery_status"], "");
  }
}

// Counts the batteries of the running machine by the rule the tree tests use: type Battery and a
// scope other than Device.
TEST(BatteryMachine, ThisMachineAgreesWithItsPowerSupplyClass) {
  test::TempDir empty;
  test::EnvVar root{"ZARN_PLATFORM_ROOT", empty.path().c_str()};
  size_t batteries = 0;
  // With the error_code forms, a machine without this folder gives a count of 0 instead of an
  // exception.
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/sys/class/power_supply", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string type = test::ReadFile(it->path().string() + "/type");
    // scope is an optional attribute, so it is read only where it exists.
    std::string scope = std::filesystem::exists(it->path() / "scope") ? test::ReadFile(it->path().string() + "/scope") : "";
    if (type == "Battery\n" && scope != "Device\n") ++batteries;
  }
  EXPECT_EQ(GetBatteryInfos(-1).size(), batteries);
}

}  // namespace
}  // namespace zarn
