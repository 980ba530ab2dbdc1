// libmspack behind ICabinetReader. Our own mspack_system: the cabinet is read from
// its file, the member is written into a memory buffer capped at the limit, so a
// member whose data inflates past its declared length cannot grow memory.
#include <mspack.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "platform/cabinet.h"

namespace zarn::platform {
namespace {

// The leading control byte keeps this name apart from ordinary paths. Read passes it to extract as
// the output name, and SysOpen answers it with the memory buffer instead of a file on disk.
constexpr const char* kOutputName = "\x01memory-output";

struct OutputBuffer {
  std::string* data = nullptr;
  uint64_t limit = 0;
  bool overflow = false;
};
// The open callback is given a name but no buffer, so the buffer reaches SysOpen through this
// pointer. It is set just around extract, and being per thread it keeps parallel extractions out
// of each other's output.
thread_local OutputBuffer* currentOutput = nullptr;

// SysOpen sets exactly one of the two members, so reading, seeking and telling fail on the output,
// and writing fails on the input.
struct MemFile {
  FILE* file = nullptr;  // input
  OutputBuffer* out = nullptr;
};

mspack_file* SysOpen(mspack_system*, const char* name, int mode) {
  auto* f = new MemFile;
  if (std::strcmp(name, kOutputName) == 0) {
    if (mode != MSPACK_SYS_OPEN_WRITE || !currentOutput) {
      delete f;
      return nullptr;
    }
    f->out = currentOutput;
    return reinterpret_cast<mspack_file*>(f);
  }
  if (mode != MSPACK_SYS_OPEN_READ) {
    delete f;
    return nullptr;
  }
  f->file = std::fopen(name, "rb");
  if (!f->file) {
    delete f;
    return nullptr;
  }
  return reinterpret_cast<mspack_file*>(f);
}

void SysClose(mspack_file* file) {
  auto* f = reinterpret_cast<MemFile*>(file);
  if (!f) return;
  if (f->file) std::fclose(f->file);
  delete f;
}

int SysRead(mspack_file* file, void* buffer, int bytes) {
  auto* f = reinterpret_cast<MemFile*>(file);
  if (!f || !f->file || bytes < 0) return -1;
  size_t n = std::fread(buffer, 1, static_cast<size_t>(bytes), f->file);
  // A short count is normal near the end and 0 means end of file; -1 is kept for an error that
  // yielded no bytes.
  if (n == 0 && std::ferror(f->file)) return -1;
  return static_cast<int>(n);
}

int SysWrite(mspack_file* file, void* buffer, int bytes) {
  auto* f = reinterpret_cast<MemFile*>(file);
  if (!f || !f->out || bytes < 0) return -1;
  // A block that would cross the limit is refused whole: with a limit of 1000 and 900 bytes held,
  // a write of 200 would make 1100, so it fails and 900 remain.
  if (f->out->data->size() + static_cast<uint64_t>(bytes) > f->out->limit) {
    f->out->overflow = true;
    return -1;
  }
  f->out->data->append(static_cast<const char*>(buffer), static_cast<size_t>(bytes));
  return bytes;
}

int SysSeek(mspack_file* file, off_t offset, int mode) {
  auto* f = reinterpret_cast<MemFile*>(file);
  if (!f || !f->file) return -1;
  int whence = mode == MSPACK_SYS_SEEK_START ? SEEK_SET : mode == MSPACK_SYS_SEEK_CUR ? SEEK_CUR : SEEK_END;
  return fseeko(f->file, offset, whence) == 0 ? 0 : -1;
}

off_t SysTell(mspack_file* file) {
  auto* f = reinterpret_cast<MemFile*>(file);
  if (!f || !f->file) return -1;
  return ftello(f->file);
}

void SysMessage(mspack_file*, const char*, ...) {}
void* SysAlloc(mspack_system*, size_t bytes) { return std::malloc(bytes); }
void SysFree(void* p) { std::free(p); }
// libmspack passes the source first, memmove takes the destination first.
void SysCopy(void* src, void* dest, size_t bytes) { std::memmove(dest, src, bytes); }

// The initialisers are positional and must follow the member order of mspack_system, whose last
// member has to be null.
mspack_system memorySystem = {SysOpen, SysClose, SysRead,  SysWrite, SysSeek,
                              SysTell, SysMessage, SysAlloc, SysFree, SysCopy, nullptr};

class MspackCabinetReader final : public ICabinetReader {
 public:
  CabResult ReadMember(const std::string& cabFile, const std::string& member, uint64_t maxBytes,
                       std::string& out, std::string& error) override {
    out.clear();
    mscab_decompressor* cabd = mspack_create_cab_decompressor(&memorySystem);
    if (!cabd) {
      error = "cannot create the cabinet decompressor";
      return CabResult::Unreadable;
    }
    // Read has an early return, so the decompressor is created and destroyed out here, where every
    // result passes.
    CabResult result = Read(cabd, cabFile, member, maxBytes, out, error);
    mspack_destroy_cab_decompressor(cabd);
    // A failed extraction may have written part of the member; the caller gets nothing instead.
    if (result != CabResult::Ok) out.clear();
    return result;
  }

 private:
  static CabResult Read(mscab_decompressor* cabd, const std::string& cabFile, const std::string& member,
                        uint64_t maxBytes, std::string& out, std::string& error) {
    mscabd_cabinet* cab = cabd->open(cabd, cabFile.c_str());
    if (!cab) {
      error = "not a readable cabinet (mspack error " + std::to_string(cabd->last_error(cabd)) + ")";
      return CabResult::Unreadable;
    }
    CabResult result = CabResult::NoMember;
    error = "no member " + member;
    // The first entry whose name matches decides the result, even if a later one has the same
    // name.
    for (mscabd_file* f = cab->files; f; f = f->next) {
      if (!f->filename || strcasecmp(f->filename, member.c_str()) != 0) continue;
      if (static_cast<uint64_t>(f->length) > maxBytes) {
        error = "member " + member + " declares " + std::to_string(f->length) + " bytes, more than the " +
                std::to_string(maxBytes) + " allowed";
        result = CabResult::TooLarge;
        break;
      }
      OutputBuffer buffer{&out, maxBytes, false};
      currentOutput = &buffer;
      int rc = cabd->extract(cabd, f, kOutputName);
      currentOutput = nullptr;
      // The length test catches a member that ended short of its declared size although extract
      // reported success.
      if (rc != MSPACK_ERR_OK || buffer.overflow || out.size() != f->length) {
        error = "member " + member + " cannot be decompressed (mspack error " + std::to_string(rc) + ")";
        result = CabResult::BadData;
      } else {
        result = CabResult::Ok;
      }
      break;
    }
    // Closing frees the list that f walks, so it comes after the last use of f.
    cabd->close(cabd, cab);
    return result;
  }
};

}  // namespace
}  // namespace zarn::platform

// The unmangled, exported name lets the function be looked up at run time. The reader is static
// and holds no state; callers share it and must not delete it.
extern "C" __attribute__((visibility("default"))) void* zarn_plugin_cabinet() {
  static zarn::platform::MspackCabinetReader reader;
  return &reader;
}
