/*
 * Turns the raw SMBIOS table of the machine into JSON: a short summary of BIOS, system and board,
 * and a full inventory by component. Walk cuts the table into Structure records that point into
 * the caller's bytes, and Decoder reads fields from them by offset, turning codes into text
 * through the constant name tables. DecodeSmbios ties this together and must index the handles
 * before it builds the full document, because processors find their caches and memory arrays their
 * devices by handle. The public getters share one decoded result for this host, read on first use
 * and kept for the life of the process.
 */
#include "core/smbios_info.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "core/utf8.h"
#include "core/zarn_errors.h"

namespace zarn {

namespace {

// ---- value names (DMTF texts) -------------------------------------------

struct NameTable {
  // The code that names[0] stands for; later entries follow without gaps, so an entry put in the
  // middle renames every code after it.
  unsigned base;
  std::vector<const char*> names;
  // The test against base comes first because v - base is unsigned and would wrap for a smaller v.
  // With base 1, code 3 in kChassisType reads names[2], "Desktop". Codes past the end and nullptr
  // entries give "Unknown", as does the 0 read from a missing field when base is 1.
  const char* operator()(unsigned v) const {
    if (v < base || v - base >= names.size() || !names[v - base]) return "Unknown";
    return names[v - base];
  }
};

// For code lists with wide gaps, where a NameTable would need long runs of nullptr; kPortType, for
// one, jumps from 0x23 to 0xA0.
struct SparseNames {
  std::map<unsigned, const char*> names;
  const char* operator()(unsigned v) const {
    // Uses find and not operator[], which would not work on a const map and would otherwise insert
    // the unknown code.
    auto it = names.find(v);
    return it == names.end() ? "Unknown" : it->second;
  }
};

// Entry i names bit i + firstBit, and the texts come out in bit order. With kSramTypes, 0x0021 has
// bits 0 and 5 set and gives "Other" and "Synchronous". Set bits with a nullptr entry or beyond
// the list are dropped without a trace. The result is an array even when no bit is set. i +
// firstBit has to stay below 64, the width of the shifted value.
Json BitNames(uint64_t bits, const std::vector<const char*>& names, unsigned firstBit = 0) {
  Json out = Json::array();
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] && ((bits >> (i + firstBit)) & 1)) out.push_back(names[i]);
  return out;
}

// The index is the bit number in the 64-bit field at 0x0A of the BIOS structure, so the two
// leading nullptr entries must stay. Bios also picks entry 3 directly by its index.
const std::vector<const char*> kBiosChars = {
    nullptr, nullptr, "Unknown", "BIOS characteristics not supported", "ISA is supported",
    "MCA is supported", "EISA is supported", "PCI is supported", "PC Card (PCMCIA) is supported",
    "PNP is supported", "APM is supported", "BIOS is upgradeable", "BIOS shadowing is allowed",
    "VLB is supported", "ESCD support is available", "Boot from CD is supported",
    "Selectable boot is supported", "BIOS ROM is socketed", "Boot from PC Card (PCMCIA) is supported",
    "EDD is supported", "Japanese floppy for NEC 9800 1.2 MB is supported (int 13h)",
    "Japanese floppy for Toshiba 1.2 MB is supported (int 13h)",
    "5.25\"/360 kB floppy services are supported (int 13h)",
    "5.25\"/1.2 MB floppy services are supported (int 13h)",
    "3.5\"/720 kB floppy services are supported (int 13h)",
    "3.5\"/2.88 MB floppy services are supported (int 13h)",
    "Print screen service is supported (int 5h)", "8042 keyboard services are supported (int 9h)",
    "Serial services are supported (int 14h)", "Printer services are supported (int 17h)",
    "CGA/mono video services are supported (int 10h)", "NEC PC-98"};
// Bits of the byte at 0x12; Bios appends these after the names of the main field, followed by
// those of kBiosCharsExt2 from the byte at 0x13.
const std::vector<const char*> kBiosCharsExt1 = {
    "ACPI is supported", "USB legacy is supported", "AGP is supported", "I2O boot is supported",
    "LS-120 boot is supported", "ATAPI Zip drive boot is supported", "IEEE 1394 boot is supported",
    "Smart battery is supported"};
const std::vector<const char*> kBiosCharsExt2 = {
    "BIOS boot (BBS) is supported", "Function key-initiated network boot is supported",
    "Targeted content distribution is supported", "UEFI is supported",
    "System is a virtual machine", "Manufacturing mode is supported",
    "Manufacturing mode is enabled"};

// Starts at 0, so a missing field read as 0 would come out as "Reserved"; System therefore passes
// 2, "Unknown", when the byte is not there.
const NameTable kWakeUp{0, {"Reserved", "Other", "Unknown", "APM Timer", "Modem Ring",
                            "LAN Remote", "Power Switch", "PCI PME#", "AC Power Restored"}};
// Indexed by bit, not by value: a board can have several at once. 0x09 has bits 0 and 3 set and
// gives the hosting board and replaceable texts.
const std::vector<const char*> kBoardFeatures = {
    "Board is a hosting board", "Board requires at least one daughter board",
    "Board is removable", "Board is replaceable", "Board is hot swappable"};
const NameTable kBoardType{1, {"Unknown", "Other", "Server Blade", "Connectivity Switch",
                               "System Management Module", "Processor Module", "I/O Module",
                               "Memory Module", "Daughter Board", "Motherboard",
                               "Processor+Memory Module", "Processor+I/O Module",
                               "Interconnect Board"}};
const NameTable kChassisType{
    1, {"Other", "Unknown", "Desktop", "Low Profile Desktop", "Pizza Box", "Mini Tower", "Tower",
        "Portable", "Laptop", "Notebook", "Hand Held", "Docking Station", "All In One",
        "Sub Notebook", "Space-saving", "Lunch Box", "Main Server Chassis", "Expansion Chassis",
        "Sub Chassis", "Bus Expansion Chassis", "Peripheral Chassis", "RAID Chassis",
        "Rack Mount Chassis", "Sealed-case PC", "Multi-system", "CompactPCI", "AdvancedTCA",
        "Blade", "Blade Enclosing", "Tablet", "Convertible", "Detachable", "IoT Gateway",
        "Embedded PC", "Mini PC", "Stick PC"}};
const NameTable kChassisState{1, {"Other", "Unknown", "Safe", "Warning", "Critical",
                                  "Non-recoverable"}};
const NameTable kChassisSecurity{1, {"Other", "Unknown", "None", "External Interface Locked Out",
                                     "External Interface Enabled"}};
// Looked up with a two-bit value, so the four entries cover every input. The same holds for
// kCacheMode and kSecurityStatus.
const NameTable kCacheLocation{0, {"Internal", "External", "Reserved", "Unknown"}};
const NameTable kCacheMode{0, {"Write Through", "Write Back", "Varies With Memory Address",
                               "Unknown"}};
const std::vector<const char*> kSramTypes = {"Other", "Unknown", "Non-burst", "Burst",
                                             "Pipeline Burst", "Synchronous", "Asynchronous"};
const NameTable kEcc{1, {"Other", "Unknown", "None", "Parity", "Single-bit ECC",
                         "Multi-bit ECC", "CRC"}};
const NameTable kCacheType{1, {"Other", "Unknown", "Instruction", "Data", "Unified"}};
const NameTable kAssociativity{
    1, {"Other", "Unknown", "Direct Mapped", "2-way Set-associative", "4-way Set-associative",
        "Fully Associative", "8-way Set-associative", "16-way Set-associative",
        "12-way Set-associative", "24-way Set-associative", "32-way Set-associative",
        "48-way Set-associative", "64-way Set-associative", "20-way Set-associative"}};
const NameTable kProcessorType{1, {"Other", "Unknown", "Central Processor", "Math Processor",
                                   "DSP Processor", "Video Processor"}};
// Looked up with the low three bits of the status byte; the values 5 and 6 have no entry and read
// as "Unknown".
const SparseNames kProcessorStatus{{{0, "Unknown"},
                                    {1, "Enabled"},
                                    {2, "Disabled By User"},
                                    {3, "Disabled By BIOS"},
                                    {4, "Idle"},
                                    {7, "Other"}}};
// The position fixes the code, counted from 1: 21 is "Socket LGA775". New sockets can only be
// added at the end, in code order.
const NameTable kProcessorUpgrade{
    1, {"Other", "Unknown", "Daughter Board", "ZIF Socket", "Replaceable Piggy Back", "None",
        "LIF Socket", "Slot 1", "Slot 2", "370-pin Socket", "Slot A", "Slot M", "Socket 423",
        "Socket A (Socket 462)", "Socket 478", "Socket 754", "Socket 940", "Socket 939",
        "Socket mPGA604", "Socket LGA771", "Socket LGA775", "Socket S1", "Socket AM2",
        "Socket F (1207)", "Socket LGA1366", "Socket G34", "Socket AM3", "Socket C32",
        "Socket LGA1156", "Socket LGA1567", "Socket PGA988A", "Socket BGA1288",
        "Socket rPGA988B", "Socket BGA1023", "Socket BGA1224", "Socket LGA1155",
        "Socket LGA1356", "Socket LGA2011", "Socket FS1", "Socket FS2", "Socket FM1",
        "Socket FM2", "Socket LGA2011-3", "Socket LGA1356-3", "Socket LGA1150",
        "Socket BGA1168", "Socket BGA1234", "Socket BGA1364", "Socket AM4", "Socket LGA1151",
        "Socket BGA1356", "Socket BGA1440", "Socket BGA1515", "Socket LGA3647-1", "Socket SP3",
        "Socket SP3r2", "Socket LGA2066", "Socket BGA1392", "Socket BGA1510", "Socket BGA1528",
        "Socket LGA4189", "Socket LGA1200", "Socket LGA4677", "Socket LGA1700",
        "Socket BGA1744", "Socket BGA1781", "Socket BGA1211", "Socket BGA2422",
        "Socket LGA1211", "Socket LGA2422", "Socket LGA5773", "Socket BGA5773"}};
// Bit 0 has no name and is skipped. 0x000C sets bits 2 and 3 and gives "64-bit capable" and
// "Multi-Core".
const std::vector<const char*> kProcessorFlags = {
    nullptr, "Unknown", "64-bit capable", "Multi-Core", "Hardware Thread", "Execute Protection",
    "Enhanced Virtualization", "Power/Performance Control", "128-bit Capable",
    "Arm64 SoC ID"};
const SparseNames kConnectorType{{
    {0x00, "None"}, {0x01, "Centronics"}, {0x02, "Mini Centronics"}, {0x03, "Proprietary"},
    {0x04, "DB-25 male"}, {0x05, "DB-25 female"}, {0x06, "DB-15 male"}, {0x07, "DB-15 female"},
    {0x08, "DB-9 male"}, {0x09, "DB-9 female"}, {0x0A, "RJ-11"}, {0x0B, "RJ-45"},
    {0x0C, "50 Pin MiniSCSI"}, {0x0D, "Mini DIN"}, {0x0E, "Micro DIN"}, {0x0F, "PS/2"},
    {0x10, "Infrared"}, {0x11, "HP-HIL"}, {0x12, "Access Bus (USB)"}, {0x13, "SSA SCSI"},
    {0x14, "Circular DIN-8 male"}, {0x15, "Circular DIN-8 female"}, {0x16, "On Board IDE"},
    {0x17, "On Board Floppy"}, {0x18, "9 Pin Dual Inline (pin 10 cut)"},
    {0x19, "25 Pin Dual Inline (pin 26 cut)"}, {0x1A, "50 Pin Dual Inline"},
    {0x1B, "68 Pin Dual Inline"}, {0x1C, "On Board Sound Input From CD-ROM"},
    {0x1D, "Mini Centronics Type-14"}, {0x1E, "Mini Centronics Type-26"},
    {0x1F, "Mini Jack (headphones)"}, {0x20, "BNC"}, {0x21, "IEEE 1394"},
    {0x22, "SAS/SATA Plug Receptacle"}, {0x23, "USB Type-C Receptacle"}, {0xA0, "PC-98"},
    {0xA1, "PC-98 Hireso"}, {0xA2, "PC-H98"}, {0xA3, "PC-98 Note"}, {0xA4, "PC-98 Full"},
    {0xFF, "Other"}}};
const SparseNames kPortType{{
    {0x00, "None"}, {0x01, "Parallel Port XT/AT Compatible"}, {0x02, "Parallel Port PS/2"},
    {0x03, "Parallel Port ECP"}, {0x04, "Parallel Port EPP"}, {0x05, "Parallel Port ECP/EPP"},
    {0x06, "Serial Port XT/AT Compatible"}, {0x07, "Serial Port 16450 Compatible"},
    {0x08, "Serial Port 16550 Compatible"}, {0x09, "Serial Port 16550A Compatible"},
    {0x0A, "SCSI Port"}, {0x0B, "MIDI Port"}, {0x0C, "Joystick Port"}, {0x0D, "Keyboard Port"},
    {0x0E, "Mouse Port"}, {0x0F, "SSA SCSI"}, {0x10, "USB"}, {0x11, "Firewire (IEEE P1394)"},
    {0x12, "PCMCIA Type I"}, {0x13, "PCMCIA Type II"}, {0x14, "PCMCIA Type III"},
    {0x15, "Cardbus"}, {0x16, "Access Bus Port"}, {0x17, "SCSI II"}, {0x18, "SCSI Wide"},
    {0x19, "PC-98"}, {0x1A, "PC-98 Hireso"}, {0x1B, "PC-H98"}, {0x1C, "Video Port"},
    {0x1D, "Audio Port"}, {0x1E, "Modem Port"}, {0x1F, "Network Port"}, {0x20, "SATA"},
    {0x21, "SAS"}, {0x22, "MFDP (Multi-Function Display Port)"}, {0x23, "Thunderbolt"},
    {0xA0, "8251 Compatible"}, {0xA1, "8251 FIFO Compatible"}, {0xFF, "Other"}}};
// Codes in the gaps, such as 0xB7 between PCI Express 3 and 4, come out as "Unknown".
const SparseNames kSlotType{{
    {0x01, "Other"}, {0x02, "Unknown"}, {0x03, "ISA"}, {0x04, "MCA"}, {0x05, "EISA"},
    {0x06, "PCI"}, {0x07, "PC Card (PCMCIA)"}, {0x08, "VLB"}, {0x09, "Proprietary"},
    {0x0A, "Processor Card"}, {0x0B, "Proprietary Memory Card"}, {0x0C, "I/O Riser Card"},
    {0x0D, "NuBus"}, {0x0E, "PCI-66"}, {0x0F, "AGP"}, {0x10, "AGP 2x"}, {0x11, "AGP 4x"},
    {0x12, "PCI-X"}, {0x13, "AGP 8x"}, {0x14, "M.2 Socket 1-DP"}, {0x15, "M.2 Socket 1-SD"},
    {0x16, "M.2 Socket 2"}, {0x17, "M.2 Socket 3"}, {0x18, "MXM Type I"},
    {0x19, "MXM Type II"}, {0x1A, "MXM Type III"}, {0x1B, "MXM Type III-HE"},
    {0x1C, "MXM Type IV"}, {0x1D, "MXM 3.0 Type A"}, {0x1E, "MXM 3.0 Type B"},
    {0x1F, "PCI Express 2 SFF-8639 (U.2)"}, {0x20, "PCI Express 3 SFF-8639 (U.2)"},
    {0x21, "PCI Express Mini 52-pin with bottom-side keep-outs"},
    {0x22, "PCI Express Mini 52-pin without bottom-side keep-outs"},
    {0x23, "PCI Express Mini 76-pin"}, {0x24, "PCI Express 4 SFF-8639 (U.2)"},
    {0x25, "PCI Express 5 SFF-8639 (U.2)"}, {0x26, "OCP NIC 3.0 Small Form Factor (SFF)"},
    {0x27, "OCP NIC 3.0 Large Form Factor (LFF)"}, {0x28, "OCP NIC Prior to 3.0"},
    {0x30, "CXL FLexbus 1.0"}, {0xA0, "PC-98/C20"}, {0xA1, "PC-98/C24"}, {0xA2, "PC-98/E"},
    {0xA3, "PC-98/Local Bus"}, {0xA4, "PC-98/Card"}, {0xA5, "PCI Express"},
    {0xA6, "PCI Express x1"}, {0xA7, "PCI Express x2"}, {0xA8, "PCI Express x4"},
    {0xA9, "PCI Express x8"}, {0xAA, "PCI Express x16"}, {0xAB, "PCI Express 2"},
    {0xAC, "PCI Express 2 x1"}, {0xAD, "PCI Express 2 x2"}, {0xAE, "PCI Express 2 x4"},
    {0xAF, "PCI Express 2 x8"}, {0xB0, "PCI Express 2 x16"}, {0xB1, "PCI Express 3"},
    {0xB2, "PCI Express 3 x1"}, {0xB3, "PCI Express 3 x2"}, {0xB4, "PCI Express 3 x4"},
    {0xB5, "PCI Express 3 x8"}, {0xB6, "PCI Express 3 x16"}, {0xB8, "PCI Express 4"},
    {0xB9, "PCI Express 4 x1"}, {0xBA, "PCI Express 4 x2"}, {0xBB, "PCI Express 4 x4"},
    {0xBC, "PCI Express 4 x8"}, {0xBD, "PCI Express 4 x16"}, {0xBE, "PCI Express 5"},
    {0xBF, "PCI Express 5 x1"}, {0xC0, "PCI Express 5 x2"}, {0xC1, "PCI Express 5 x4"},
    {0xC2, "PCI Express 5 x8"}, {0xC3, "PCI Express 5 x16"},
    {0xC4, "PCI Express 6+"}}};
// The lane counts follow the bit widths in one sequence, so 0x0D is "x16" and not a 13-lane slot.
const NameTable kSlotWidth{1, {"Other", "Unknown", "8-bit", "16-bit", "32-bit", "64-bit",
                               "128-bit", "x1", "x2", "x4", "x8", "x12", "x16", "x32"}};
const SparseNames kArrayLocation{{{0x01, "Other"}, {0x02, "Unknown"},
                                  {0x03, "System Board Or Motherboard"},
                                  {0x04, "ISA Add-on Card"}, {0x05, "EISA Add-on Card"},
                                  {0x06, "PCI Add-on Card"}, {0x07, "MCA Add-on Card"},
                                  {0x08, "PCMCIA Add-on Card"},
                                  {0x09, "Proprietary Add-on Card"}, {0x0A, "NuBus"},
                                  {0xA0, "PC-98/C20 Add-on Card"},
                                  {0xA1, "PC-98/C24 Add-on Card"},
                                  {0xA2, "PC-98/E Add-on Card"},
                                  {0xA3, "PC-98/Local Bus Add-on Card"},
                                  {0xA4, "CXL Add-on Card"}}};
const NameTable kArrayUse{1, {"Other", "Unknown", "System Memory", "Video Memory",
                              "Flash Memory", "Non-volatile RAM", "Cache Memory"}};
const NameTable kFormFactor{1, {"Other", "Unknown", "SIMM", "SIP", "Chip", "DIP", "ZIP",
                                "Proprietary Card", "DIMM", "TSOP", "Row Of Chips", "RIMM",
                                "SODIMM", "SRIMM", "FB-DIMM", "Die", "CAMM"}};
// The three nullptr entries hold the places of codes 0x15 to 0x17. Without them "DDR3" would no
// longer sit at 0x18 and "DDR4" at 0x1A, and every later type would be named wrongly.
const NameTable kMemoryType{
    1, {"Other", "Unknown", "DRAM", "EDRAM", "VRAM", "SRAM", "RAM", "ROM", "Flash", "EEPROM",
        "FEPROM", "EPROM", "CDRAM", "3DRAM", "SDRAM", "SGRAM", "RDRAM", "DDR", "DDR2",
        "DDR2 FB-DIMM", nullptr, nullptr, nullptr, "DDR3", "FBD2", "DDR4", "LPDDR", "LPDDR2",
        "LPDDR3", "LPDDR4", "Logical non-volatile device", "HBM", "HBM2", "DDR5", "LPDDR5",
        "HBM3"}};
// Indexed by bit, with bit 0 unnamed: 0x0080 is bit 7 and gives "Synchronous".
const std::vector<const char*> kTypeDetail = {
    nullptr, "Other", "Unknown", "Fast-paged", "Static Column", "Pseudo-static", "RAMBus",
    "Synchronous", "CMOS", "EDO", "Window DRAM", "Cache DRAM", "Non-Volatile",
    "Registered (Buffered)", "Unbuffered (Unregistered)", "LRDIMM"};
const NameTable kPointingType{1, {"Other", "Unknown", "Mouse", "Track Ball", "Track Point",
                                  "Glide Point", "Touch Pad", "Touch Screen",
                                  "Optical Sensor"}};
const SparseNames kPointingInterface{{{0x01, "Other"}, {0x02, "Unknown"}, {0x03, "Serial"},
                                      {0x04, "PS/2"}, {0x05, "Infrared"}, {0x06, "HIP-HIL"},
                                      {0x07, "Bus Mouse"}, {0x08, "ADB (Apple Desktop Bus)"},
                                      {0xA0, "Bus Mouse DB-9"}, {0xA1, "Bus Mouse Micro DIN"},
                                      {0xA2, "USB"}, {0xA3, "I2C"}, {0xA4, "SPI"}}};
const NameTable kChemistry{1, {"Other", "Unknown", "Lead Acid", "Nickel Cadmium",
                               "Nickel Metal Hydride", "Lithium Ion", "Zinc Air",
                               "Lithium Polymer"}};
const NameTable kSecurityStatus{0, {"Disabled", "Enabled", "Not Implemented", "Unknown"}};

// ---- structures --------------------------------------------------------

// One structure: its formatted area and its strings. Every read is checked
// against the formatted length, so a short structure reads as zeros and "".
struct Structure {
  uint8_t type = 0;
  uint16_t handle = 0;
  // A view into the table given to Walk, header included, so offsets count from the type byte. The
  // table must outlive the Structure and stay unchanged; the same goes for the views in strings.
  std::string_view data;
  // In table order, without their NULs. Fields refer to them by number from 1, so string 1 is
  // strings[0].
  std::vector<std::string_view> strings;

  size_t Length() const { return data.size(); }
  // True only when the whole field lies inside the formatted area. Callers use it to tell a
  // missing field from one that holds 0, since the readers below return 0 for both.
  bool Has(size_t off, size_t bytes) const { return off + bytes <= data.size(); }
  // Starts at the last byte and shifts down to the first, because the fields are little-endian:
  // the bytes 34 12 give 0x1234. A field that is cut off gives 0, not the part that is there.
  // bytes may be at most 8, or the high part is shifted out.
  uint64_t Le(size_t off, size_t bytes) const {
    if (!Has(off, bytes)) return 0;
    uint64_t v = 0;
    for (size_t i = bytes; i-- > 0;) v = (v << 8) | static_cast<uint8_t>(data[off + i]);
    return v;
  }
  unsigned Byte(size_t off) const { return static_cast<unsigned>(Le(off, 1)); }
  unsigned Word(size_t off) const { return static_cast<unsigned>(Le(off, 2)); }
  uint32_t Dword(size_t off) const { return static_cast<uint32_t>(Le(off, 4)); }
  std::string Str(size_t off) const;
};

// Bytes that are not well-formed UTF-8 are read as Latin-1.
std::string ToUtf8(std::string_view s) {
  // The choice is made for the whole string: a single malformed byte makes every byte above 0x7F
  // in it read as Latin-1.
  if (IsValidUtf8(s)) return std::string(s);
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Latin-1 codes equal the Unicode code points, and those from 0x80 to 0xFF take two bytes in
      // UTF-8. 0xE9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The byte at off is a string number, not an offset. 0 means no string, and a number beyond the
// strings found gives "" as well, as does a field outside the formatted area. The text returned is
// a copy and no longer depends on the table.
std::string Structure::Str(size_t off) const {
  unsigned idx = Byte(off);
  if (idx == 0 || idx > strings.size()) return "";
  return ToUtf8(strings[idx - 1]);
}

// Reads structure after structure: a four-byte header (type, length, handle), the rest of the
// formatted area, then the strings. It stops at the first thing it can't follow and returns what
// it has so far, so a damaged table gives a shorter list and no error. The results hold views into
// table, so a temporary string must not be passed if they are used later.
std::vector<Structure> Walk(const std::string& table) {
  std::vector<Structure> out;
  size_t pos = 0;
  // A structure takes at least its four header bytes, so this bound can't cut off a well-formed
  // table.
  const size_t maxCount = table.size() / 4;
  while (pos + 4 <= table.size() && out.size() < maxCount) {
    Structure s;
    s.type = static_cast<uint8_t>(table[pos]);
    size_t length = static_cast<uint8_t>(table[pos + 1]);
    // The length includes the header, so less than 4 can't be right. A formatted area that runs
    // past the end of the table ends the walk, and that structure is not kept.
    if (length < 4 || pos + length > table.size()) break;
    s.handle = static_cast<uint16_t>(static_cast<uint8_t>(table[pos + 2]) |
                                     (static_cast<uint8_t>(table[pos + 3]) << 8));
    s.data = std::string_view(table).substr(pos, length);
    // Strings: NUL-terminated, the set ends with an empty one (a double NUL).
    size_t p = pos + length;
    // Tells whether the end of the string set was found; only then is p known to be the start of
    // the next structure.
    bool terminated = false;
    // A structure without strings still ends in two NULs. They are handled here because the loop
    // below would take the first one as an empty string number 1.
    if (p + 1 < table.size() && table[p] == '\0' && table[p + 1] == '\0') {
      p += 2;
      terminated = true;
    } else {
      while (p < table.size()) {
        size_t end = table.find('\0', p);
        // The last string lacks its NUL: the rest of the table is taken as its text, and
        // terminated stays false, so the walk ends after this structure.
        if (end == std::string::npos) {
          s.strings.emplace_back(std::string_view(table).substr(p));
          p = table.size();
          break;
        }
        // After each string a NUL at once means the end of the set. For "A", NUL, "BC", NUL, NUL
        // this stores "A" and "BC" and leaves p just behind the second NUL after "BC".
        s.strings.emplace_back(std::string_view(table).substr(p, end - p));
        p = end + 1;
        if (p < table.size() && table[p] == '\0') {
          ++p;
          terminated = true;
          break;
        }
      }
    }
    out.push_back(std::move(s));
    // Type 127 marks the end of the table; it is kept in the list, and bytes after it are ignored.
    // The check reads out.back() because s has been moved from.
    if (out.back().type == 127 || !terminated) break;
    pos = p;
  }
  return out;
}

// ---- text forms --------------------------------------------------------

// "<n> KB|MB|GB|TB" in the largest exact unit; "" for 0.
std::string SizeText(uint64_t kb) {
  // Zero has to leave here: it divides by 1024 without remainder and would otherwise come out as
  // "0 TB". Callers use 0 for an unknown size, which so becomes an empty text.
  if (kb == 0) return "";
  const char* units[] = {"KB", "MB", "GB", "TB"};
  int u = 0;
  // Goes up a unit only while nothing is lost: 16777216 KB becomes 16384 MB and then "16 GB", but
  // 1536 KB stays "1536 KB". The limit on u keeps it inside units.
  while (u < 3 && kb % 1024 == 0) {
    kb /= 1024;
    ++u;
  }
  return fmt::format("{} {}", kb, units[u]);
}

// Formats 16 bytes as upper-case hex in groups of 8-4-4-4-12 digits. Gives "" when the field is
// cut off, and also when all bytes are 00 or all are FF, which stand for no usable ID.
std::string UuidText(const Structure& s, size_t off, bool littleEndian) {
  if (!s.Has(off, 16)) return "";
  uint8_t b[16];
  bool all00 = true, allFF = true;
  for (int i = 0; i < 16; ++i) {
    b[i] = static_cast<uint8_t>(s.data[off + i]);
    all00 &= b[i] == 0x00;
    allFF &= b[i] == 0xFF;
  }
  if (all00 || allFF) return "";
  int order[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  // Here the first three groups are stored as little-endian numbers, so their bytes are swapped,
  // while the last eight bytes keep their order. 33 22 11 00 55 44 77 66 prints as
  // 00112233-4455-6677.
  if (littleEndian) {
    int le[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    std::copy(std::begin(le), std::end(le), order);
  }
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02X}", b[order[i]]);
  }
  return out;
}

// Only FF in both bytes means that there is no number; a single FF is printed as 255.
std::string ReleaseText(unsigned major, unsigned minor) {
  if (major == 0xFF && minor == 0xFF) return "";
  return fmt::format("{}.{}", major, minor);
}

// ---- layouts -----------------------------------------------------------

struct Decoder {
  uint8_t major, minor;
  std::vector<Structure> all;

  // Compares major first and minor only when the majors are equal, so AtLeast(2, 6) holds for 2.6
  // and 3.0 but not for 2.5.
  bool AtLeast(int ma, int mi) const { return major > ma || (major == ma && minor >= mi); }
  // For the types of which one is reported (BIOS, system, security, and the board in Short): table
  // order decides if there are more. Answers nullptr when there is none.
  const Structure* First(uint8_t type) const {
    for (const auto& s : all)
      if (s.type == type) return &s;
    return nullptr;
  }
  // Handles should be unique; with repeats the first structure holds the handle.
  std::unordered_map<unsigned, const Structure*> handles;
  // Must run once after all is filled and before Processor or MemoryArray, or their lookups find
  // nothing. emplace leaves an existing key alone, which is what lets the first structure win.
  void IndexHandles() {
    handles.reserve(all.size());
    for (const auto& s : all) handles.emplace(s.handle, &s);
  }
  const Structure* ByHandle(unsigned handle) const {
    // 0xFFFF means "none" in a handle field, so it is not looked up even if some structure carries
    // that number.
    if (handle == 0xFFFF) return nullptr;
    auto it = handles.find(handle);
    return it == handles.end() ? nullptr : it->second;
  }

  std::string BiosRelease(const Structure* b) const {
    if (!b || !b->Has(0x14, 2)) return "";
    return ReleaseText(b->Byte(0x14), b->Byte(0x15));
  }

  // Without a BIOS structure an empty one stands in, so the result has the same keys, with empty
  // values. System and Cache do the same.
  Json Bios(const Structure* b) const {
    Structure empty;
    const Structure& s = b ? *b : empty;
    uint64_t romKb = 0;
    if (s.Has(0x09, 1)) {
      unsigned rom = s.Byte(0x09);
      // The byte counts 64 KB blocks less one: 0x7F is 128 * 64 = 8192 KB, shown as "8 MB". 0xFF
      // refers to the word at 0x18; if the structure is too short for that, the size stays 0 and
      // its text empty.
      if (rom != 0xFF) {
        romKb = 64ull * (rom + 1);
      } else if (s.Has(0x18, 2)) {
        unsigned ext = s.Word(0x18);
        // The low 14 bits are the number and the top two the unit: 1 means GB, other values are
        // taken as MB. 0x0020 gives "32 MB" and 0x4001 gives "1 GB".
        romKb = static_cast<uint64_t>(ext & 0x3FFF) * ((ext >> 14) == 1 ? 1024 * 1024 : 1024);
      }
    }
    Json chars = Json::array();
    uint64_t bits = s.Le(0x0A, 8);
    // Bit 3 says that characteristics are not supported, so the other bits mean nothing and its
    // text is the only entry.
    if (!(bits & 8)) {
      chars = BitNames(bits, kBiosChars);
      for (auto& n : BitNames(s.Byte(0x12), kBiosCharsExt1)) chars.push_back(n);
      for (auto& n : BitNames(s.Byte(0x13), kBiosCharsExt2)) chars.push_back(n);
    } else {
      chars.push_back(kBiosChars[3]);
    }
    return {{"VendorName", s.Str(0x04)},
            {"Version", s.Str(0x05)},
            {"BuildDate", s.Str(0x08)},
            {"RomSize", SizeText(romKb)},
            {"Release", BiosRelease(b)},
            {"Firmware", s.Has(0x16, 2) ? ReleaseText(s.Byte(0x16), s.Byte(0x17)) : ""},
            {"Characteristics", chars}};
  }

  // The byte order of the UUID depends on the table's version: from 2.6 on its first three groups
  // are little-endian, before that the bytes are printed as stored.
  Json System(const Structure* p) const {
    Structure empty;
    const Structure& s = p ? *p : empty;
    return {{"Manufacturer", s.Str(0x04)}, {"ProductName", s.Str(0x05)},
            {"Version", s.Str(0x06)},      {"Serial", s.Str(0x07)},
            {"Uuid", UuidText(s, 0x08, AtLeast(2, 6))},
            {"Sku", s.Str(0x19)},          {"Family", s.Str(0x1A)},
            {"WakupType", kWakeUp(s.Has(0x18, 1) ? s.Byte(0x18) : 2)}};
  }

  static Json Board(const Structure& s) {
    return {{"Manufacturer", s.Str(0x04)},
            {"Product", s.Str(0x05)},
            {"Version", s.Str(0x06)},
            {"Serial", s.Str(0x07)},
            {"AssetTag", s.Str(0x08)},
            {"Location", s.Str(0x0A)},
            {"Features", BitNames(s.Byte(0x09), kBoardFeatures)},
            {"BoardType", kBoardType(s.Byte(0x0D))}};
  }

  // The byte at 0x05 holds two things: bit 7 is the lock and the low seven bits are the type. 0x83
  // gives Lock true and "Desktop"; without the mask the type would be "Unknown".
  static Json Chassis(const Structure& s) {
    return {{"Lock", (s.Byte(0x05) & 0x80) != 0},
            {"ChassisType", kChassisType(s.Byte(0x05) & 0x7F)},
            {"Manufacturer", s.Str(0x04)},
            {"Version", s.Str(0x06)},
            {"Serial", s.Str(0x07)},
            {"AssetTag", s.Str(0x08)},
            {"BootUpState", kChassisState(s.Byte(0x09))},
            {"PowerState", kChassisState(s.Byte(0x0A))},
            {"ThermalState", kChassisState(s.Byte(0x0B))},
            {"Security", kChassisSecurity(s.Byte(0x0C))},
            {"OEM", s.Dword(0x0D)},
            {"Height", s.Byte(0x11)},
            {"PowerCords", s.Byte(0x12)}};
  }

  // Size in KB. The top bit picks the unit, 64 KB when set and 1 KB when not: 0x8010 is 16 * 64 =
  // 1024 KB. A word of 0xFFFF passes the size on to the 32-bit field, which works the same way
  // with bit 31; if that field is absent, the word is decoded by the 16-bit rule.
  static uint64_t CacheKb(const Structure& s, size_t off16, size_t off32) {
    unsigned v = s.Word(off16);
    if (v == 0xFFFF && s.Has(off32, 4)) {
      uint32_t w = s.Dword(off32);
      return static_cast<uint64_t>(w & 0x7FFFFFFF) * ((w & 0x80000000u) ? 64 : 1);
    }
    return static_cast<uint64_t>(v & 0x7FFF) * ((v & 0x8000) ? 64 : 1);
  }

  // c may be null, for a processor without that cache level. Level is then 0 and the location and
  // mode are "Unknown"; decoding the zero word would give level 1, "Internal" and "Write Through".
  static Json Cache(const Structure* c) {
    Structure empty;
    const Structure& s = c ? *c : empty;
    // Packed word: bits 0-2 level less one, bit 3 socketed, bits 5-6 location, bit 7 enabled, bits
    // 8-9 mode. 0x0180 is an enabled, internal level 1 cache with "Write Back".
    unsigned cfg = s.Word(0x05);
    return {{"SocketDesignation", s.Str(0x04)},
            {"Level", c ? (cfg & 7) + 1 : 0},
            {"Enabled", (cfg & 0x80) != 0},
            {"Socketed", (cfg & 0x08) != 0},
            {"Location", c ? kCacheLocation((cfg >> 5) & 3) : "Unknown"},
            {"OperationalMode", c ? kCacheMode((cfg >> 8) & 3) : "Unknown"},
            {"Size", SizeText(CacheKb(s, 0x09, 0x17))},
            {"MaxSize", SizeText(CacheKb(s, 0x07, 0x13))},
            {"Sram", BitNames(s.Word(0x0D), kSramTypes)},
            {"SuportedSram", BitNames(s.Word(0x0B), kSramTypes)},
            {"Speed", s.Byte(0x0F)},
            {"Ecc", kEcc(s.Byte(0x10))},
            {"CacheType", kCacheType(s.Byte(0x11))},
            {"Associativity", kAssociativity(s.Byte(0x12))}};
  }

  Json Processor(const Structure& s) const {
    std::string id;
    // Prints the eight ID bytes in table order with spaces between; a short structure gives as
    // many as it has.
    for (size_t i = 0; i < 8 && s.Has(0x08 + i, 1); ++i)
      id += fmt::format("{}{:02X}", i ? " " : "", s.Byte(0x08 + i));
    unsigned volt = s.Byte(0x11);
    std::string voltage;
    // With bit 7 set the other bits are the voltage in tenths: 0x8C is 12, "1.2 V". Otherwise bits
    // 0 to 2 each stand for a fixed voltage, and the lowest one set is shown. With none set the
    // text is empty.
    if (volt & 0x80) {
      voltage = fmt::format("{}.{} V", (volt & 0x7F) / 10, (volt & 0x7F) % 10);
    } else if (volt & 1) {
      voltage = "5.0 V";
    } else if (volt & 2) {
      voltage = "3.3 V";
    } else if (volt & 4) {
      voltage = "2.9 V";
    }
    unsigned family = s.Byte(0x06);
    // 0xFE says that the family code doesn't fit in the byte and is in the word at 0x28. It is
    // reported as a number, not a name.
    if (family == 0xFE && s.Has(0x28, 2)) family = s.Word(0x28);
    // Counts began as one byte, where 0xFF points to a wider word: 0xFF with 0x0100 in the word
    // gives 256. If the structure has no such word, 255 is reported.
    auto count = [&](size_t off8, size_t off16) -> unsigned {
      unsigned v = s.Byte(off8);
      return v == 0xFF && s.Has(off16, 2) ? s.Word(off16) : v;
    };
    // Low three bits are the state, bit 6 tells whether the socket is filled: 0x41 is "Enabled"
    // and populated.
    unsigned status = s.Byte(0x18);
    return {{"SocketDesignation", s.Str(0x04)},
            {"ProcessorType", kProcessorType(s.Byte(0x05))},
            {"Family", family},
            {"ID", id},
            {"Manufacturer", s.Str(0x07)},
            {"Version", s.Str(0x10)},
            {"Voltage", voltage},
            {"Status", kProcessorStatus(status & 7)},
            {"Populated", (status & 0x40) != 0},
            {"Upgrade", kProcessorUpgrade(s.Byte(0x19))},
            {"ExtClock", s.Word(0x12)},
            {"MaxSpeed", s.Word(0x14)},
            {"BootSpeed", s.Word(0x16)},
            {"L1Cache", Cache(s.Has(0x1A, 2) ? ByHandle(s.Word(0x1A)) : nullptr)},
            {"L2Cache", Cache(s.Has(0x1C, 2) ? ByHandle(s.Word(0x1C)) : nullptr)},
            {"L3Cache", Cache(s.Has(0x1E, 2) ? ByHandle(s.Word(0x1E)) : nullptr)},
            {"Serial", s.Str(0x20)},
            {"AssetTag", s.Str(0x21)},
            {"PartNumber", s.Str(0x22)},
            {"CoreCount", count(0x23, 0x2A)},
            {"CoreEnabled", count(0x24, 0x2C)},
            {"ThreadCount", count(0x25, 0x2E)},
            {"ThreadEnabled", s.Word(0x30)},
            {"Flags", BitNames(s.Word(0x26), kProcessorFlags)}};
  }

  // Size of one module in KB, where 0 covers both an empty slot and an unknown size (0xFFFF).
  static uint64_t DeviceKb(const Structure& s) {
    unsigned size = s.Word(0x0C);
    if (size == 0 || size == 0xFFFF) return 0;
    // 0x7FFF means that the size is in the 32-bit field at 0x1C, in MB with the top bit masked
    // off: 0x8000 there is 32768 MB, "32 GB".
    if (size == 0x7FFF && s.Has(0x1C, 4)) return static_cast<uint64_t>(s.Dword(0x1C) & 0x7FFFFFFF) * 1024;
    // Bit 15 marks a size in KB, else it is in MB: 0x8200 is 512 KB, 0x4000 is 16384 MB or "16
    // GB".
    return (size & 0x8000) ? (size & 0x7FFF) : static_cast<uint64_t>(size) * 1024;
  }

  static Json Memory(const Structure& s) {
    // 0xFFFF means unknown and is reported as 0, the same as a missing field.
    auto width = [&](size_t off) -> unsigned {
      unsigned v = s.Word(off);
      return v == 0xFFFF ? 0 : v;
    };
    return {{"TotalWidth", width(0x08)},
            {"DataWidth", width(0x0A)},
            {"Size", SizeText(DeviceKb(s))},
            {"FormFactor", kFormFactor(s.Byte(0x0E))},
            {"Rank", s.Byte(0x1B) & 0x0F},
            {"MemoryType", kMemoryType(s.Byte(0x12))},
            {"Details", BitNames(s.Word(0x13), kTypeDetail)},
            {"Locator", s.Str(0x10)},
            {"Bank", s.Str(0x11)},
            {"Manufacturer", s.Str(0x17)},
            {"Serial", s.Str(0x18)},
            {"AssetTag", s.Str(0x19)},
            {"PartNumber", s.Str(0x1A)},
            {"MtPerSec", s.Word(0x15)}};
  }

  // Devices were decoded once, grouped by their array's handle; the array that holds
  // the handle takes them, so repeated handles cannot multiply the work.
  Json MemoryArray(const Structure& s, std::unordered_map<unsigned, Json>& byArray) const {
    uint64_t kb = s.Dword(0x07);
    // This value means that the capacity is in the 64-bit field at 0x0F, which counts bytes and
    // not KB. 0x2000000000 there becomes 134217728 KB, "128 GB".
    if (kb == 0x80000000u && s.Has(0x0F, 8)) kb = s.Le(0x0F, 8) / 1024;
    Json devices = Json::array();
    // Comparing addresses, not handle numbers, lets only the structure that the index holds take
    // the devices; a later array with the same handle shows an empty list.
    auto it = ByHandle(s.handle) == &s ? byArray.find(s.handle) : byArray.end();
    // Moves the list out of the caller's map, so it can be taken once.
    if (it != byArray.end()) devices = std::move(it->second);
    return {{"Location", kArrayLocation(s.Byte(0x04))},
            {"Use", kArrayUse(s.Byte(0x05))},
            {"Ecc", kEcc(s.Byte(0x06))},
            {"MaxCapacity", SizeText(kb)},
            {"DeviceCount", s.Word(0x0D)},
            {"Device", devices}};
  }

  static Json Battery(const Structure& s) {
    std::string serial = s.Str(0x07);
    // The string fields come first; the numeric ones at 0x10 and 0x12 fill in only when the string
    // is empty.
    if (serial.empty() && s.Has(0x10, 2)) serial = fmt::format("{:04X}", s.Word(0x10));
    std::string date = s.Str(0x06);
    if (date.empty() && s.Has(0x12, 2) && s.Word(0x12)) {
      // Packed date: bits 9-15 count years from 1980, bits 5-8 are the month and bits 0-4 the day.
      // 0x5A8F splits into 45, 4 and 15. A zero word is no date and never gets here.
      unsigned d = s.Word(0x12);
      date = fmt::format("{:04}-{:02}-{:02}", 1980 + (d >> 9), (d >> 5) & 0x0F, d & 0x1F);
    }
    std::string chemistry = kChemistry(s.Byte(0x09));
    // Code 2 is "Unknown"; only then does the free text at 0x14 replace the name, if there is one.
    if (s.Byte(0x09) == 2 && !s.Str(0x14).empty()) chemistry = s.Str(0x14);
    // The byte at 0x15 is a multiplier for capacities too big for the word: 5000 with 10 gives
    // 50000 mWh. Missing or 0 counts as 1, so that it can't wipe out the capacity.
    uint64_t mwh = static_cast<uint64_t>(s.Word(0x0A)) * (s.Has(0x15, 1) && s.Byte(0x15) ? s.Byte(0x15) : 1);
    unsigned mv = s.Word(0x0C);
    return {{"Location", s.Str(0x04)},
            {"Manufacturer", s.Str(0x05)},
            {"Serial", serial},
            {"Name", s.Str(0x08)},
            {"Version", s.Str(0x0E)},
            {"Capacity", mwh ? fmt::format("{} mWh", mwh) : ""},
            {"Voltage", mv ? fmt::format("{} mV", mv) : ""},
            {"Chemistry", chemistry},
            {"ManufactureDate", date}};
  }

  // Builds the complete document. The list keys are there even when the table has nothing for
  // them, as empty arrays. Needs the handle index.
  Json Full() const {
    Json doc = Json::object();
    doc["Bios"] = Bios(First(0));
    doc["System"] = System(First(1));
    const Structure* sec = First(24);
    // With no security structure, 0xFF makes each two-bit field below 3, "Unknown"; 0 would claim
    // "Disabled". As an example, 0x24 reads as Disabled, Enabled, Not Implemented and Disabled, in
    // the order listed.
    unsigned hs = sec ? sec->Byte(0x04) : 0xFF;
    doc["Security"] = {{"FrontPanelReset", kSecurityStatus(hs & 3)},
                       {"AdministratorPassword", kSecurityStatus((hs >> 2) & 3)},
                       {"KeyboardPassword", kSecurityStatus((hs >> 4) & 3)},
                       {"PoweronPassword", kSecurityStatus((hs >> 6) & 3)}};
    Json boards = Json::array(), chassis = Json::array(), procs = Json::array(),
         memory = Json::array(), connectors = Json::array(), slots = Json::array(),
         pointing = Json::array(), batteries = Json::array(), oem = Json::array();
    // Memory devices by the handle of the array they belong to. Collected in a pass of their own
    // because a device may come before or after its array in the table. Devices whose handle no
    // array takes are left out of the document.
    std::unordered_map<unsigned, Json> devices;
    for (const auto& s : all)
      if (s.type == 17) {
        Json& list = devices[s.Word(0x04)];
        // The map creates a null Json for a handle seen for the first time.
        if (list.is_null()) list = Json::array();
        list.push_back(Memory(s));
      }
    for (const auto& s : all) {
      switch (s.type) {
        case 2: boards.push_back(Board(s)); break;
        case 3: chassis.push_back(Chassis(s)); break;
        case 4: procs.push_back(Processor(s)); break;
        case 8:
          connectors.push_back({{"InternalName", s.Str(0x04)},
                                {"InternalType", kConnectorType(s.Byte(0x05))},
                                {"ExternalName", s.Str(0x06)},
                                {"ExternalType", kConnectorType(s.Byte(0x07))},
                                {"PortType", kPortType(s.Byte(0x08))}});
          break;
        case 9:
          slots.push_back({{"Designation", s.Str(0x04)},
                           {"SlotType", kSlotType(s.Byte(0x05))},
                           {"Width", kSlotWidth(s.Byte(0x06))}});
          break;
        case 11:
          // The count byte may claim more strings than were found, so the loop is bounded by both.
          for (unsigned i = 0; i < s.Byte(0x04) && i < s.strings.size(); ++i)
            oem.push_back(ToUtf8(s.strings[i]));
          break;
        case 16: memory.push_back(MemoryArray(s, devices)); break;
        case 21:
          pointing.push_back({{"DeviceType", kPointingType(s.Byte(0x04))},
                              {"InterfaceType", kPointingInterface(s.Byte(0x05))},
                              {"Buttons", s.Byte(0x06)}});
          break;
        case 22: batteries.push_back(Battery(s)); break;
        default: break;
      }
    }
    doc["Board"] = boards;
    doc["Chassis"] = chassis;
    doc["Processor"] = procs;
    doc["Memory"] = memory;
    doc["Connector"] = connectors;
    doc["Slot"] = slots;
    doc["PointingDevice"] = pointing;
    doc["Battery"] = batteries;
    doc["Oem"] = oem;
    return doc;
  }

  Json Short() const {
    Structure empty;
    const Structure* b = First(0);
    const Structure* sys = First(1);
    const Structure* board = First(2);
    const Structure& bs = b ? *b : empty;
    const Structure& ss = sys ? *sys : empty;
    const Structure& bd = board ? *board : empty;
    return {{"uuid", UuidText(ss, 0x08, AtLeast(2, 6))},
            {"manufacturer", ss.Str(0x04)},
            {"productname", ss.Str(0x05)},
            {"serial", ss.Str(0x07)},
            {"bios_date", bs.Str(0x08)},
            {"bios_release", BiosRelease(b)},
            {"bios_version", bs.Str(0x05)},
            {"bios_vendor", bs.Str(0x04)},
            {"board_manufacturer", bd.Str(0x04)},
            {"board_productname", bd.Str(0x05)},
            {"board_serialnr", bd.Str(0x07)},
            {"board_assettag", bd.Str(0x08)}};
  }
};

// Reads and decodes the host's table on the first call; call_once makes concurrent first callers
// wait for the result. Later calls return the same object, so changes to the table are not seen
// until the process restarts. If the first attempt throws, the next call tries again.
const TSmbiosDecoded& HostSmbios() {
  static TSmbiosDecoded decoded;
  static std::once_flag once;
  std::call_once(once, [] {
    auto raw = platform::ReadSmbiosTables();
    // A failed read is decoded as an empty table, which gives available false and a summary of
    // empty strings.
    decoded = DecodeSmbios(raw ? *raw : platform::SmbiosRaw{});
  });
  return decoded;
}

}  // namespace

// Decodes a table without touching the host, so it also works on a stored one. The result owns its
// texts, and raw need only live until the call returns.
TSmbiosDecoded DecodeSmbios(const platform::SmbiosRaw& raw) {
  Decoder d{raw.major, raw.minor, Walk(raw.table), {}};
  // Has to come before Full, and after all has its final place in d.
  d.IndexHandles();
  TSmbiosDecoded out;
  out.available = !d.all.empty();
  out.bios = d.Short();
  // full keeps its default value when no structure was found; check available before using it.
  if (out.available) out.full = d.Full();
  return out;
}

// Returns a copy and does not fail when there is no table: the values are then empty strings.
// GetDmiInfos raises in that case.
Json GetBiosInfos() { return HostSmbios().bios; }

Json GetDmiInfos() {
  const auto& d = HostSmbios();
  if (!d.available)
    throw Exception(
        "BIOS info unavailable. Perhaps you need admin rights or the platform is not supported.");
  return d.full;
}

// Empty when the table has no system structure or no usable UUID, so callers must not treat the
// result as unique without checking.
std::string GetSmbiosUuid() { return HostSmbios().bios["uuid"].get<std::string>(); }

// The serial of the system structure, not of the board or chassis; "" when it is not given.
std::string GetSmbiosSerial() { return HostSmbios().bios["serial"].get<std::string>(); }

}  // namespace zarn
