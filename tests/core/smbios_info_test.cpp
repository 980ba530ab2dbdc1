/*
 * Decodes SMBIOS tables built in memory and checks the two JSON documents that come out: the short
 * one with twelve fixed keys and the nested full one. GoodTable builds the sample, and Raw
 * attaches the version number that the UUID layout depends on. The tests compare the sample with
 * expected values and with dmidecode, then damage it, rename its strings or repeat its handles.
 * The last two tests go through the host functions, which find their files below
 * ZARN_PLATFORM_ROOT.
 */
#include "core/smbios_info.h"

#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "core/zarn_errors.h"
#include "tests/support/smbios_builder.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

using test::Bytes;
using test::EntryPoint3;
using test::Put16;
using test::Put32;
using test::TableBuilder;

// Types 0 and 1, two baseboards, a processor with three caches, a memory array
// with two devices, a battery and the end marker.
std::string GoodTable() {
  // Each Bytes holds a structure without its four-byte header, so an index is the offset in the
  // SMBIOS layout minus 4, while Put16 and Put32 are passed the full offset. String fields hold a
  // number counted from 1 into the list given to Add, so 2 in the BIOS block means "ZF1.2.3".
  TableBuilder t;
  Bytes bios(0x1A - 4, 0);
  bios[0x04 - 4] = 1;
  bios[0x05 - 4] = 2;
  Put16(bios, 0x06, 0xE800);
  bios[0x08 - 4] = 3;
  // 0xFF says the ROM size does not fit this byte, so the word at 0x18 holds it; 16 there reads as
  // "16 MB".
  bios[0x09 - 4] = 0xFF;
  bios[0x0A - 4] = 0x80;  // PCI
  bios[0x0B - 4] = 0x98;  // upgradeable, shadowing, boot from CD
  bios[0x12 - 4] = 0x03;
  bios[0x13 - 4] = 0x08;
  // Major and minor release, joined by the decoder to "5.17".
  bios[0x14 - 4] = 5;
  bios[0x15 - 4] = 17;
  // 0xFF in both controller release bytes means there is none, which is why the Firmware text is
  // expected to be empty.
  bios[0x16 - 4] = 0xFF;
  bios[0x17 - 4] = 0xFF;
  Put16(bios, 0x18, 16);  // 16 MB
  t.Add(0, bios, {"Zarn Firmware Inc.", "ZF1.2.3", "03/14/2024"});

  Bytes sys(0x1B - 4, 0);
  // Strings 1 to 4 are maker, product, version and serial. They fill the four bytes before the
  // UUID, which therefore starts at index 4.
  for (int i = 0; i < 4; ++i) sys[0x04 - 4 + i] = static_cast<uint8_t>(i + 1);
  // From SMBIOS 2.6 on, the first three fields are little-endian: 44 45 4C 4C reads as 4C4C4544,
  // 32 00 as 0032 and 10 51 as 5110. The last eight bytes keep their order.
  uint8_t uuid[16] = {0x44, 0x45, 0x4C, 0x4C, 0x32, 0x00, 0x10, 0x51,
                      0x80, 0x4A, 0xB2, 0xC0, 0x4F, 0x37, 0x39, 0x32};
  std::copy(std::begin(uuid), std::end(uuid), sys.begin() + 4);
  sys[0x18 - 4] = 6;
  sys[0x19 - 4] = 5;
  sys[0x1A - 4] = 6;
  t.Add(1, sys, {"Maker", "Model 7", "v1", "SER-001", "SKU9", "Family Z"});

  // Two boards show the difference between the documents: the short one takes its board fields
  // from the first, the full one lists both.
  for (int n = 0; n < 2; ++n) {
    Bytes board(0x0F - 4, 0);
    for (int i = 0; i < 5; ++i) board[i] = static_cast<uint8_t>(i + 1);
    board[0x09 - 4] = 0x09;
    board[0x0A - 4] = 6;
    board[0x0D - 4] = 0x0A;
    t.Add(2, board, {"Board Maker", "B" + std::to_string(n), "r1", "BSN-" + std::to_string(n),
                     "Tag", "Slot " + std::to_string(n)});
  }

  uint16_t caches[3];
  unsigned sizes[3] = {32, 256, 0x8000 | 128};  // 32 KB, 256 KB, 8 MB in 64 KB units
  for (int i = 0; i < 3; ++i) {
    Bytes c(0x13 - 4, 0);
    c[0x04 - 4] = 1;
    // The low three bits hold the cache level minus one, so i = 0 gives level 1.
    Put16(c, 0x05, 0x0180 | i);
    // With the top bit set the unit is 64 KB instead of 1 KB: 128 * 64 KB = 8192 KB, shown as "8
    // MB".
    Put16(c, 0x07, sizes[i]);
    Put16(c, 0x09, sizes[i]);
    Put16(c, 0x0B, 0x20);
    Put16(c, 0x0D, 0x20);
    c[0x10 - 4] = 5;
    c[0x11 - 4] = 5;
    c[0x12 - 4] = 7;
    // The processor refers to its caches by handle, so they are added first and their handles
    // kept.
    caches[i] = t.Add(7, c, {"L" + std::to_string(i + 1) + " Cache"});
  }
  Bytes cpu(0x30 - 4, 0);
  cpu[0x04 - 4] = 1;
  cpu[0x05 - 4] = 3;
  cpu[0x06 - 4] = 0xC6;
  cpu[0x07 - 4] = 2;
  // First of the eight processor ID bytes. The others stay zero, giving "A9 00 00 00 00 00 00 00".
  cpu[0x08 - 4] = 0xA9;
  cpu[0x10 - 4] = 3;
  // With the top bit set, the other seven bits are the voltage in tenths: 0x0C is 12, so 1.2 V.
  cpu[0x11 - 4] = 0x8C;  // 1.2 V
  Put16(cpu, 0x12, 100);
  Put16(cpu, 0x14, 4500);
  Put16(cpu, 0x16, 3200);
  // Bit 6 marks the socket as populated and the low three bits, here 1, mean enabled.
  cpu[0x18 - 4] = 0x41;
  cpu[0x19 - 4] = 0x3E;
  Put16(cpu, 0x1A, caches[0]);
  Put16(cpu, 0x1C, caches[1]);
  Put16(cpu, 0x1E, caches[2]);
  cpu[0x23 - 4] = 8;
  cpu[0x24 - 4] = 8;
  cpu[0x25 - 4] = 16;
  Put16(cpu, 0x26, 0x00FC);
  t.Add(4, cpu, {"CPU0", "Zarn Chips", "Zarn X1"});

  // Taken before Add uses it up: this is the handle the array is about to get, and both devices
  // name it at offset 0x04 to become its children.
  uint16_t array = t.nextHandle;
  Bytes mem(0x17 - 4, 0);
  mem[0x04 - 4] = 3;
  mem[0x05 - 4] = 3;
  mem[0x06 - 4] = 3;
  // Capacity counts in KB, so 16 * 1024 * 1024 KB makes 16 GB.
  Put32(mem, 0x07, 16 * 1024 * 1024);
  Put16(mem, 0x0B, 0xFFFE);
  Put16(mem, 0x0D, 2);
  t.Add(16, mem);
  for (int n = 0; n < 2; ++n) {
    Bytes dev(0x28 - 4, 0);
    Put16(dev, 0x04, array);
    Put16(dev, 0x06, 0xFFFE);
    Put16(dev, 0x08, 64);
    Put16(dev, 0x0A, 64);
    // Device size counts in MB while the top bit is clear: 8192 gives "8 GB" and 16384 gives "16
    // GB".
    Put16(dev, 0x0C, n == 0 ? 8192 : 16384);
    dev[0x0E - 4] = 0x09;
    dev[0x10 - 4] = 1;
    dev[0x11 - 4] = 2;
    dev[0x12 - 4] = 0x1A;
    Put16(dev, 0x13, 0x0080);
    Put16(dev, 0x15, 2400);
    dev[0x17 - 4] = 3;
    dev[0x18 - 4] = 4;
    dev[0x19 - 4] = 5;
    dev[0x1A - 4] = 6;
    dev[0x1B - 4] = 0x01;
    t.Add(17, dev, {"DIMM" + std::to_string(n), "BANK " + std::to_string(n), "Mem Maker",
                    "MSN" + std::to_string(n), "MTag", "PN-1"});
  }

  Bytes bat(0x1A - 4, 0);
  bat[0x04 - 4] = 1;
  bat[0x05 - 4] = 2;
  bat[0x06 - 4] = 3;
  bat[0x07 - 4] = 4;
  bat[0x08 - 4] = 5;
  bat[0x09 - 4] = 6;
  // The capacity is scaled by the multiplier at offset 0x15: 5000 * 10 = 50000 mWh.
  Put16(bat, 0x0A, 5000);
  Put16(bat, 0x0C, 11100);
  bat[0x0E - 4] = 6;
  bat[0x15 - 4] = 10;
  t.Add(22, bat, {"Front", "Cells Ltd", "2024-01-02", "BAT1", "PackA", "1.0"});
  t.Add(127, {});
  return t.table;
}

// The default version 3.2 selects the little-endian UUID fields; a test passes 2.5 to get the
// plain byte order.
platform::SmbiosRaw Raw(const std::string& table, uint8_t major = 3, uint8_t minor = 2) {
  return {major, minor, table};
}

TEST(Smbios, DecodesTheShortAndFullDocuments) {
  auto d = DecodeSmbios(Raw(GoodTable()));
  ASSERT_TRUE(d.available);
  Json want = {{"uuid", "4C4C4544-0032-5110-804A-B2C04F373932"},
               {"manufacturer", "Maker"},
               {"productname", "Model 7"},
               {"serial", "SER-001"},
               {"bios_date", "03/14/2024"},
               {"bios_release", "5.17"},
               {"bios_version", "ZF1.2.3"},
               {"bios_vendor", "Zarn Firmware Inc."},
               {"board_manufacturer", "Board Maker"},
               {"board_productname", "B0"},
               {"board_serialnr", "BSN-0"},
               {"board_assettag", "Tag"}};
  EXPECT_EQ(d.bios.dump(), want.dump());

  const Json& f = d.full;
  EXPECT_EQ(f["Bios"]["RomSize"], "16 MB");
  EXPECT_EQ(f["Bios"]["Firmware"], "");
  // The key spellings WakupType here and SuportedSram below are part of the expected document, so
  // renaming either in the decoder fails this test.
  EXPECT_EQ(f["System"]["WakupType"], "Power Switch");
  EXPECT_TRUE(f["System"].contains("WakupType"));
  ASSERT_EQ(f["Board"].size(), 2u);
  EXPECT_EQ(f["Board"][1]["Serial"], "BSN-1");
  EXPECT_EQ(f["Board"][0]["BoardType"], "Motherboard");
  const Json& cpu = f["Processor"][0];
  EXPECT_EQ(cpu["Voltage"], "1.2 V");
  EXPECT_EQ(cpu["Status"], "Enabled");
  EXPECT_EQ(cpu["Populated"], true);
  EXPECT_EQ(cpu["L3Cache"]["Size"], "8 MB");
  EXPECT_EQ(cpu["L1Cache"]["Level"], 1);
  EXPECT_TRUE(cpu["L2Cache"].contains("SuportedSram"));
  EXPECT_EQ(cpu["ID"], "A9 00 00 00 00 00 00 00");
  const Json& mem = f["Memory"][0];
  EXPECT_EQ(mem["MaxCapacity"], "16 GB");
  ASSERT_EQ(mem["Device"].size(), 2u);
  EXPECT_EQ(mem["Device"][0]["Size"], "8 GB");
  EXPECT_EQ(mem["Device"][1]["Size"], "16 GB");
  EXPECT_EQ(mem["Device"][0]["MemoryType"], "DDR4");
  EXPECT_EQ(f["Battery"][0]["Capacity"], "50000 mWh");
  EXPECT_EQ(f["Battery"][0]["Voltage"], "11100 mV");
  // GoodTable adds no hardware security structure, yet the Security section must exist and report
  // "Unknown".
  EXPECT_EQ(f["Security"]["PoweronPassword"], "Unknown");
}

TEST(Smbios, UuidByteOrderFollowsTheVersion) {
  EXPECT_EQ(DecodeSmbios(Raw(GoodTable(), 2, 5)).bios["uuid"],
            "44454C4C-3200-1051-804A-B2C04F373932");
}

TEST(Smbios, AgreesWithDmidecode) {
  if (!test::FileExists("/usr/sbin/dmidecode")) GTEST_SKIP() << "dmidecode not installed";
  test::TempDir t;
  std::string table = GoodTable();
  // The second argument is the table's address within the dump. It must equal the 32 bytes the
  // entry point is padded to on the next line, or dmidecode would look in the wrong place.
  std::string dump = EntryPoint3(static_cast<uint32_t>(table.size()), 32);
  dump.resize(32, '\0');
  dump += table;
  test::WriteFile(t / "dump.bin", dump);
  auto r = test::RunProgram({"/usr/sbin/dmidecode", "--from-dump", t / "dump.bin"}, {});
  ASSERT_EQ(r.status, 0) << r.err;
  auto d = DecodeSmbios(Raw(table));
  // Matches a whole output line, from its tab to its line end, so that a value cannot pass as part
  // of a longer line or under a longer label.
  auto has = [&](const std::string& line) {
    return r.out.find("\t" + line + "\n") != std::string::npos;
  };
  EXPECT_TRUE(has("Vendor: " + d.bios["bios_vendor"].get<std::string>())) << r.out;
  EXPECT_TRUE(has("Version: " + d.bios["bios_version"].get<std::string>()));
  EXPECT_TRUE(has("BIOS Revision: " + d.bios["bios_release"].get<std::string>()));
  EXPECT_TRUE(has("ROM Size: " + d.full["Bios"]["RomSize"].get<std::string>()));
  // dmidecode writes the UUID in lower case
  std::string uuid = d.bios["uuid"].get<std::string>();
  for (char& c : uuid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(has("UUID: " + uuid)) << r.out;
  EXPECT_TRUE(has("Serial Number: " + d.bios["serial"].get<std::string>()));
  EXPECT_TRUE(has("Serial Number: " + d.bios["board_serialnr"].get<std::string>()));
  size_t boards = 0;
  // Stepping p past the start of each hit keeps find from returning the same one forever.
  for (size_t p = 0; (p = r.out.find("Base Board Information", p)) != std::string::npos; ++p)
    ++boards;
  EXPECT_EQ(boards, d.full["Board"].size());
  for (const auto& dev : d.full["Memory"][0]["Device"])
    EXPECT_TRUE(has("Size: " + dev["Size"].get<std::string>())) << dev.dump();
  EXPECT_TRUE(has("Maximum Capacity: " + d.full["Memory"][0]["MaxCapacity"].get<std::string>()));
}

TEST(Smbios, HostileTablesNeverReadOutOfBounds) {
  std::string good = GoodTable();
  std::string noDoubleNul = good;
  // The date has 10 characters, so +10 is its own NUL and +11 the second NUL that closes the
  // string list. Without it the next structure's bytes run into the strings.
  noDoubleNul.erase(noDoubleNul.find("03/14/2024") + 11, 1);
  std::string badIndex = good;
  badIndex[4] = 9;  // vendor string index 9 of 3
  std::vector<std::string> rows = {
      good.substr(0, good.size() / 2),           // cut mid-structure
      std::string("\x00\x02\x00\x00", 4) + good,  // structure length 2
      badIndex,
      noDoubleNul,
      good.substr(0, 3),
      "",
  };
  for (const auto& table : rows) {
    auto d = DecodeSmbios(Raw(table));
    // The short document keeps its twelve keys even for an empty or unusable table, so callers can
    // read them without checking first.
    EXPECT_EQ(d.bios.size(), 12u);
  }
  EXPECT_EQ(DecodeSmbios(Raw(badIndex)).bios["bios_vendor"], "");
  // A structure length of 2 is less than the header itself. Decoding stops there and does not
  // reach the good structures behind it.
  EXPECT_FALSE(DecodeSmbios(Raw(rows[1])).available);

  // The fixed seed repeats the same 10000 damaged tables on each run, so a failure can be
  // reproduced.
  std::mt19937 random(1234);
  for (int i = 0; i < 10000; ++i) {
    std::string t = good;
    int edits = 1 + static_cast<int>(random() % 8);
    for (int e = 0; e < edits; ++e) t[random() % t.size()] = static_cast<char>(random());
    // About one table in four is also cut, possibly to nothing. This has to follow the edits,
    // because an empty t would make their modulo divide by zero.
    if (random() % 4 == 0) t.resize(random() % t.size());
    auto d = DecodeSmbios(Raw(t));
    ASSERT_EQ(d.bios.size(), 12u);
  }
}

// Bytes that are not valid UTF-8 each become the code point of the same value: E9 becomes U+00E9,
// written C3 A9. The overlong and surrogate rows need a strict check, since a loose decoder would
// accept them.
TEST(Smbios, IllFormedUtf8StringsAreReadAsLatin1) {
  struct Row {
    std::string vendor, want;
  } rows[] = {
      {"Caf\xE9", "Caf\xC3\xA9"},
      {"\xC0\xB7", "\xC3\x80\xC2\xB7"},          // overlong form
      {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},  // surrogate
      {"Z\xC3\xA9", "Z\xC3\xA9"},                  // well-formed stays
  };
  for (const auto& r : rows) {
    std::string table = GoodTable();
    // 18 is the length of the vendor text. Strings end at their NUL and lie outside the
    // structure's length byte, so a shorter one needs no other change.
    table.replace(table.find("Zarn Firmware Inc."), 18, r.vendor);
    auto d = DecodeSmbios(Raw(table));
    EXPECT_EQ(d.bios["bios_vendor"], r.want);
    EXPECT_NO_THROW(d.full.dump());  // strict UTF-8 writer
  }
}

// The first array with a given handle takes all its devices. Listing 4400 devices under each of
// 5000 arrays would create 22 million entries from a small table.
TEST(Smbios, RepeatedArrayHandlesDecodeEveryDeviceOnce) {
  TableBuilder t;
  Bytes mem(0x17 - 4, 0);
  for (int i = 0; i < 5000; ++i) {
    // Resetting the counter before each Add gives all the arrays the same handle.
    t.nextHandle = 0x10;
    t.Add(16, mem);
  }
  Bytes dev(0x28 - 4, 0);
  Put16(dev, 0x04, 0x10);
  for (int i = 0; i < 4400; ++i) t.Add(17, dev, {"DIMM"});
  auto d = DecodeSmbios(Raw(t.table));
  const Json& memory = d.full["Memory"];
  ASSERT_EQ(memory.size(), 5000u);
  EXPECT_EQ(memory[0]["Device"].size(), 4400u);
  EXPECT_EQ(memory[1]["Device"].size(), 0u);
  EXPECT_EQ(memory[4999]["Device"].size(), 0u);
}

TEST(Smbios, EntryPointsAndTableLength) {
  std::string table = GoodTable();
  // The length in the entry point cuts the table, here to its first 100 bytes.
  auto r3 = platform::ParseSmbiosEntryPoint(EntryPoint3(100, 0), table);
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->major, 3);
  EXPECT_EQ(r3->table.size(), 100u);
  // a length past the data ends with the data
  auto past = platform::ParseSmbiosEntryPoint(EntryPoint3(1 << 20, 0), table);
  ASSERT_TRUE(past);
  EXPECT_EQ(past->table, table);
  // A version 2 entry point has 31 bytes, with the version at offsets 6 and 7 and the table length
  // as a little-endian word at 0x16, whose low byte is enough for 40.
  std::string ep2(31, '\0');
  ep2.replace(0, 4, "_SM_");
  ep2[6] = 2;
  ep2[7] = 8;
  ep2[0x16] = 40;
  auto r2 = platform::ParseSmbiosEntryPoint(ep2, table);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->minor, 8);
  EXPECT_EQ(r2->table.size(), 40u);
  // Refused for being too short despite the right anchor; the next one has the length but no
  // anchor.
  EXPECT_FALSE(platform::ParseSmbiosEntryPoint("_SM3_", table));
  EXPECT_FALSE(platform::ParseSmbiosEntryPoint(std::string(31, 'x'), table));
}

TEST(SmbiosHost, ReadsTheTablesOfThePlatformRoot) {
  test::TempDir t;
  std::string table = GoodTable();
  test::WriteFile(t / "dmi/smbios_entry_point", EntryPoint3(static_cast<uint32_t>(table.size()), 0));
  test::WriteFile(t / "dmi/DMI", table);
  // The body runs in a child process, so the changed environment does not reach the other tests,
  // and the exit code carries the result back.
  EXPECT_EXIT(
      {
        setenv("ZARN_PLATFORM_ROOT", t.path().c_str(), 1);
        bool ok = GetBiosInfos()["serial"] == "SER-001" && GetSmbiosSerial() == "SER-001" &&
                  GetDmiInfos()["Board"].size() == 2;
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(SmbiosHost, NoTablesGiveEmptyTextsAndARaise) {
  test::TempDir t;
  // Writing this file creates the dmi folder, leaving a platform root that has neither an entry
  // point nor a table.
  test::WriteFile(t / "dmi/.keep", "");
  EXPECT_EXIT(
      {
        setenv("ZARN_PLATFORM_ROOT", t.path().c_str(), 1);
        Json bios = GetBiosInfos();
        bool ok = bios.size() == 12;
        for (auto& [k, v] : bios.items()) ok &= v == "";
        try {
          // The short document answers a missing table with empty texts, but this call must throw;
          // returning at all counts as failure.
          GetDmiInfos();
          ok = false;
        } catch (const zarn::Exception& e) {
          ok &= std::string(e.what()) ==
                "BIOS info unavailable. Perhaps you need admin rights or the platform is not "
                "supported.";
        }
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zarn
