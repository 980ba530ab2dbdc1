// Reader of compound files ([MS-CFB] structured storage, the container of Windows
// Installer packages): the directory of storages and streams, and stream content.
// Every sector number, chain and directory link is checked against the file, and
// chains and trees that loop are refused, so hostile files give "not a compound
// file" or a failed read, never a hang.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/pe_image.h"

namespace zarn::platform {

enum class CfbType : uint8_t { empty = 0, storage = 1, stream = 2, root = 5 };

struct CfbEntry {
  std::string name;     // UTF-16LE bytes as stored, without the terminating zero
  CfbType type = CfbType::empty;
  std::array<uint8_t, 16> clsid{};
  // The metadata an extended installer signature covers, as stored.
  std::array<uint8_t, 4> stateBits{};
  std::array<uint8_t, 8> created{}, modified{};
  uint32_t start = 0;
  uint64_t size = 0;
  std::vector<uint32_t> children;  // entry indexes, in no particular order
};

enum class CfbStatus { ok, unreadable, notCompoundFile };

class CompoundFile {
 public:
  static CompoundFile Open(const std::string& path);

  CfbStatus Status() const { return status_; }
  // Entry 0 is the root storage.
  const std::vector<CfbEntry>& Entries() const { return entries_; }
  // The stream's content in chunks, in order; false when its chain is broken.
  bool ReadStream(const CfbEntry& entry, const std::function<void(const uint8_t*, size_t)>& sink) const;
  // Whole content; false when broken or larger than limit.
  bool ReadStream(const CfbEntry& entry, std::string& out, uint64_t limit) const;

 private:
  CompoundFile() = default;
  void Parse();
  bool Chain(const std::vector<uint32_t>& table, uint32_t start, std::vector<uint32_t>& out) const;
  bool ReadChain(const std::vector<uint32_t>& fat, uint32_t start, std::string& out, uint64_t limit) const;

  std::shared_ptr<const PESource> source_;
  CfbStatus status_ = CfbStatus::unreadable;
  uint32_t sectorShift_ = 9, miniCutoff_ = 4096;
  std::vector<uint32_t> fat_, miniFat_;
  std::string miniStream_;
  std::vector<CfbEntry> entries_;
};

}  // namespace zarn::platform
