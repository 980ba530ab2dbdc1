// Batteries and the system power status, as the battery device queries of Windows
// report them. Here they come from the kernel's power-supply class: the platform
// root's "power_supply" folder when it exists (test fixtures), else
// /sys/class/power_supply. Units follow the Windows records: mWh, mV, mW, minutes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zarn::platform {

// Power-state bits of a battery status.
inline constexpr uint32_t kBatteryPowerOnLine = 1;
inline constexpr uint32_t kBatteryDischarging = 2;
inline constexpr uint32_t kBatteryCharging = 4;
inline constexpr uint32_t kBatteryCritical = 8;

// Capability bits of the battery information.
inline constexpr uint32_t kBatterySystemBattery = 0x80000000u;
inline constexpr uint32_t kBatteryCapacityRelative = 0x40000000u;

inline constexpr uint32_t kBatteryUnknownVoltage = 0xFFFFFFFFu;

struct BatteryStatus {
  uint32_t powerState = 0;
  uint32_t capacity = 0;  // mWh
  uint32_t voltage = 0;   // mV, kBatteryUnknownVoltage when unknown
  int32_t rate = 0;       // mW, negative while discharging
};

struct BatteryInformation {
  uint32_t capabilities = 0;
  uint8_t technology = 0;  // 0 primary, 1 rechargeable
  std::array<char, 4> chemistry{};
  uint32_t designedCapacity = 0;
  uint32_t fullChargedCapacity = 0;
  uint32_t defaultAlert1 = 0;
  uint32_t defaultAlert2 = 0;
  uint32_t criticalBias = 0;
  uint32_t cycleCount = 0;
};

struct BatteryReportingScale {
  uint32_t granularity = 0;
  uint32_t capacity = 0;
};

struct BatteryManufactureDate {
  uint32_t day = 0;
  uint32_t month = 0;
  uint32_t year = 0;
};

// What the queries of one device gave; an absent member is a query that failed.
struct BatteryDeviceData {
  std::optional<BatteryStatus> status;
  std::optional<std::string> manufacturer, deviceName, serialNumber, uniqueId;
  std::optional<std::array<BatteryReportingScale, 4>> granularity;
  std::optional<BatteryManufactureDate> manufactureDate;
  std::optional<BatteryInformation> information;
  std::optional<uint32_t> estimatedTimeSeconds;
  std::optional<uint32_t> temperature;  // as the device reports it (tenths of a degree)
};

struct SystemPowerStatus {
  uint8_t acLineStatus = 255;        // 0 offline, 1 online, 255 unknown
  uint8_t batteryFlag = 255;         // 1 high, 2 low, 4 critical, 8 charging, 128 none, 255 unknown
  uint8_t batteryLifePercent = 255;  // 255 unknown
  uint8_t systemStatusFlag = 0;      // battery saver: 0 off, 1 on
};

// Device paths of the system batteries, in name order (a device's own cell, such
// as a mouse's, is no system battery).
std::vector<std::string> EnumBatteryDevices();

// Runs every query on the device; nullopt when it can't be opened.
std::optional<BatteryDeviceData> ReadBatteryDevice(const std::string& devicePath);

SystemPowerStatus GetSystemPowerStatus();

}  // namespace zarn::platform
