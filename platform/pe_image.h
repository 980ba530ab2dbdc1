// Reader of PE images (Windows executables and DLLs) from the file itself:
// headers, section table, data directories, the certificate table and the
// version resource. Nothing is loaded or executed. Every offset and length is
// checked against the file size in 64-bit arithmetic before use, and only the
// needed ranges are read, so hostile files give "not a PE" or an empty answer.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zarn::platform {

// ---- Layout constants --------------------------------------------------------

constexpr uint16_t kPEMagic32 = 0x10B;
constexpr uint16_t kPEMagic64 = 0x20B;
constexpr uint16_t kPEMaxSections = 96;
constexpr size_t kPEDirectoryResource = 2;
constexpr size_t kPEDirectorySecurity = 4;  // a file offset, not an RVA
constexpr uint16_t kWinCertRevision2 = 0x0200;
constexpr uint16_t kWinCertTypePkcsSignedData = 2;

// major, minor, release, build
using PEFileVersion = std::array<uint16_t, 4>;

struct PESection {
  std::string name;  // up to 8 characters
  uint32_t virtualAddress = 0;
  uint32_t virtualSize = 0;
  uint32_t rawSize = 0;
  uint32_t rawPointer = 0;
};

struct PEDataDirectory {
  uint32_t address = 0;  // an RVA, except for the security directory
  uint32_t size = 0;
};

// One WIN_CERTIFICATE of the certificate table.
struct PEWinCertificate {
  uint64_t offset = 0;  // of the 8-byte header in the file
  uint32_t length = 0;  // dwLength, header included
  uint16_t revision = 0;
  uint16_t type = 0;
};

// [begin, end) byte ranges of the file.
using PEByteRanges = std::vector<std::pair<uint64_t, uint64_t>>;

enum class PEStatus { ok, unreadable, notPE };

// Positioned reads of a file or a memory block.
class PESource {
 public:
  virtual ~PESource() = default;
  virtual uint64_t Size() const = 0;
  // Exactly n bytes at offset; false when they are not all there.
  virtual bool ReadAt(uint64_t offset, size_t n, void* out) const = 0;
};

// ---- The image -----------------------------------------------------------------

class PEImage {
 public:
  // Opens a regular file and reads its headers; see Status().
  static PEImage Open(const std::string& path);
  // Over a copy of an image held in memory.
  static PEImage FromMemory(std::string image);

  PEStatus Status() const { return status_; }
  bool Ok() const { return status_ == PEStatus::ok; }

  uint64_t FileSize() const;
  bool Is64() const { return magic_ == kPEMagic64; }
  uint16_t Machine() const { return machine_; }
  uint16_t Characteristics() const { return characteristics_; }
  uint32_t CheckSum() const { return checkSum_; }
  // File offset of the optional header's CheckSum field.
  uint64_t CheckSumOffset() const { return checkSumOffset_; }
  // File offset of data directory entry i; none when the header has fewer entries.
  std::optional<uint64_t> DirectoryEntryOffset(size_t index) const;
  const std::vector<PEDataDirectory>& Directories() const { return directories_; }
  const std::vector<PESection>& Sections() const { return sections_; }

  // File offset of `length` bytes at an RVA, all inside one section's raw data.
  std::optional<uint64_t> RvaToOffset(uint32_t rva, uint32_t length = 1) const;
  bool Read(uint64_t offset, size_t n, void* out) const;
  // Feeds the ranges, in order, to `sink` in chunks of at most 1 MiB.
  bool StreamRanges(const PEByteRanges& ranges,
                    const std::function<void(const uint8_t*, size_t)>& sink) const;

  // The certificate table [offset, offset + size) from directory 4; none when the
  // header has fewer than five directories, the entry is empty or it lies past
  // the end of the file.
  std::optional<std::pair<uint64_t, uint64_t>> CertificateTable() const;
  // The WIN_CERTIFICATE entries of the table (8-byte aligned, each inside it);
  // stops at the first entry that does not fit.
  std::vector<PEWinCertificate> Certificates() const;
  // What an Authenticode digest covers: the file without the CheckSum field,
  // directory entry 4 and the certificate table. Empty unless the image has a
  // certificate table.
  PEByteRanges AuthenticodeRanges() const;

  // VS_FIXEDFILEINFO's file version of the first RT_VERSION resource.
  std::optional<PEFileVersion> FixedFileVersion() const;
  // Name and value of each String of the first StringTable, in file order.
  std::vector<std::pair<std::string, std::string>> VersionStrings() const;

 private:
  explicit PEImage(std::shared_ptr<const PESource> source);
  void ParseHeaders();
  // The VS_VERSIONINFO block of the first RT_VERSION resource; empty when none.
  std::string VersionBlock() const;

  std::shared_ptr<const PESource> source_;
  PEStatus status_ = PEStatus::unreadable;
  uint16_t machine_ = 0, characteristics_ = 0, magic_ = 0;
  uint32_t checkSum_ = 0;
  uint64_t checkSumOffset_ = 0, directoriesOffset_ = 0;
  std::vector<PEDataDirectory> directories_;
  std::vector<PESection> sections_;
};

}  // namespace zarn::platform
