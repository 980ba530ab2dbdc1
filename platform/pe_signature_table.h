// The one signature of a signed PE file as a block of bytes: found in the
// certificate table, and written back into a copy of the file with the table's
// lengths and the header CheckSum made to fit. Everything the Authenticode digest
// covers is copied unchanged, so the signature keeps verifying.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/pe_image.h"

namespace zarn::platform {

enum class PESignatureStatus {
  ok,
  // Not a PE, no certificate table, or not exactly one WIN_CERTIFICATE of
  // revision 0x0200 and type PKCS_SIGNED_DATA filling the table.
  noSignature,
  // Bytes follow the table: they would be lost or counted in the digest.
  notAtEnd,
};

struct PESignatureBlock {
  uint64_t entryOffset = 0;  // of the WIN_CERTIFICATE header
  std::string content;       // bCertificate: dwLength - 8 bytes, padding included
};

PESignatureStatus ReadPESignatureBlock(const PEImage& image, PESignatureBlock& block);

// The PE CheckSum of the whole image with its CheckSum field counted as zero.
class PECheckSum {
 public:
  explicit PECheckSum(uint64_t checkSumOffset) : skip_(checkSumOffset) {}
  void Add(const uint8_t* data, size_t n);
  uint32_t Final() const;

 private:
  uint64_t skip_;
  uint64_t offset_ = 0;
  uint64_t sum_ = 0;
  int pending_ = -1;  // the first byte of a word split between two calls
};

// Writes `target` as a copy of the image (opened on `source`) whose only
// WIN_CERTIFICATE holds `content`, padded with zeros to 8 bytes: dwLength and the
// directory size are the padded length, the CheckSum is recomputed. The copy
// streams; it goes to a temporary file in the target's folder that is renamed
// into place, so a failure leaves neither a partial target nor a temporary file.
// Only a replaced file is flushed to the disk before the rename; a new one is not.
// Raises std::runtime_error when the source cannot be read, std::system_error
// when the target cannot be written.
void WritePEWithSignature(const PEImage& image, const PESignatureBlock& original, std::string_view content,
                          const std::string& target);

}  // namespace zarn::platform
