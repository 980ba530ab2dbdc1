/*
 * Downloads one URL to a local file, or asks for its headers alone. ZarnWget validates the URL,
 * copies "file" sources directly, and passes the rest to CachedDownload when both a hash and an
 * MGet object are given, otherwise to DirectDownload. CachedDownload tries local copies, then the
 * peers, then the origin; the last two both go through DirectDownload. There the body flows from
 * the exchange callbacks through BodyPipeline into a locked ".part" file and a Hasher, and the
 * file takes its final name only once the digest, if one is expected, matches. That digest is also
 * what permits resuming a ".part" file left by an earlier run.
 */
#include "connections/uZarnHttpUtils.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "connections/http_exchange.h"
#include "connections/http_url.h"
#include "connections/peercache/peercache_engine.h"
#include "connections/uZarnNotifications.h"
#include "core/format_str.h"
#include "core/jynstrings.h"
#include "core/log_family.h"
#include "platform/atomic_replace.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/process_info.h"

namespace zarn {

namespace {

// The length alone picks the algorithm: 32 hex digits are the 16 bytes of an MD5, 40 the 20 bytes
// of a SHA-1, 64 the 32 bytes of a SHA-256. Null means that there is nothing to check; another
// length throws.
const EVP_MD* HashForExpected(const std::string& hash) {
  switch (hash.size()) {
    case 0: return nullptr;
    case 32: return EVP_md5();
    case 40: return EVP_sha1();
    case 64: return EVP_sha256();
    default: throw Exception(FormatStr("Unknown hexa hash %. Neither md5, sha1 or sha256", hash));
  }
}

// With a null md there is no context, and Reset and Update do nothing, so callers can feed it
// unconditionally. HexDigest needs a real md.
class Hasher {
 public:
  explicit Hasher(const EVP_MD* md) : md_(md), ctx_(md ? EVP_MD_CTX_new() : nullptr) { Reset(); }
  ~Hasher() { EVP_MD_CTX_free(ctx_); }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void Reset() {
    if (ctx_) EVP_DigestInit_ex(ctx_, md_, nullptr);
  }
  void Update(const char* data, size_t n) {
    if (ctx_) EVP_DigestUpdate(ctx_, data, n);
  }
  // Finalizes the context, so Reset must come before the next Update.
  std::string HexDigest() {
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, buf, &len);
    return HexLower(buf, len);
  }

 private:
  const EVP_MD* md_;
  EVP_MD_CTX* ctx_;
};

// Wall clock time in whole seconds, for the audit records; elapsed time is measured with
// MonotonicMs instead.
int64_t NowUnix() { return platform::CurrentClock().UnixMs() / 1000; }

std::string LastSegment(const std::string& url) {
  auto slash = url.rfind('/');
  return slash == std::string::npos ? url : url.substr(slash + 1);
}


// The ".part" file, locked against a second writer for as long as it is open.
class PartFile {
 public:
  // Opening does not truncate, because the bytes of an earlier run may be resumed. The lock is
  // tried once without waiting, so a second download to the same target fails at once rather than
  // mixing its bytes into this file.
  PartFile(const std::string& url, const std::string& path) : path_(path) {
    file_ = platform::File::Open(path, platform::OpenMode::kOpenOrCreate, {.mode = 0644});
    if (!file_) throw Exception(FormatStr("ZarnWget %: unable to create % (%)", url, path, std::strerror(errno)));
    if (!file_.Lock(platform::LockKind::kExclusive, platform::kTryOnce)) {
      file_.Close();
      throw Exception(FormatStr("ZarnWget %: % is being written by another process", url, path));
    }
  }
  ~PartFile() { Close(); }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  platform::File& file() { return file_; }
  // An error from the file, reported as a negative size, counts as an empty file.
  int64_t Size() const {
    int64_t size = file_.Size();
    return size > 0 ? size : 0;
  }
  // The seek matters as much as the truncation: writing on at the old offset would leave a gap at
  // the start of the file.
  void Truncate() {
    if (!file_.Truncate(0) || !file_.Seek(0)) throw Exception("unable to truncate " + path_);
  }
  // Feeds the bytes already on disk to the digest, then leaves the position at the end so that the
  // next write appends to them.
  void HashExisting(Hasher& h) {
    std::vector<char> buf(1 << 20);
    file_.Seek(0);
    for (;;) {
      int64_t n = file_.Read(buf.data(), buf.size());
      if (n <= 0) break;
      h.Update(buf.data(), static_cast<size_t>(n));
    }
    file_.SeekToEnd();
  }
  // The name is deleted while the lock is still held, so no other process can take the lock
  // between the two steps and lose its own part file.
  void Remove() {
    platform::RemoveFile(path_);
    Close();
  }
  void Close() { file_.Close(); }

 private:
  std::string path_;
  platform::File file_;
};

// The body reaches the disk and the digest in 1 MiB blocks, each on a thread of its
// own, so the receiving thread only copies. A third thread flushes the file to the
// disk while it grows: the flush before the rename, which a power cut needs, then
// has little left to do instead of waiting for the whole file. A body below one
// block is written and hashed on the caller's thread, without threads.
class BodyPipeline {
 public:
  // Holds references only: the file and the hasher must outlive the pipeline. Append and Finish
  // belong to one thread, and nothing may be appended after Finish, since stop_ and writesDone_
  // are never cleared.
  BodyPipeline(platform::File& file, Hasher* hasher) : file_(file), hasher_(hasher) {}
  ~BodyPipeline() { Finish(); }
  BodyPipeline(const BodyPipeline&) = delete;
  BodyPipeline& operator=(const BodyPipeline&) = delete;

  // False once a write failed.
  bool Append(const char* data, size_t n) {
    // Cuts the input at block borders. A first call with 1.5 MiB fills and submits one block, then
    // leaves 0.5 MiB in a second one that stays current.
    while (n > 0) {
      if (current_ < 0) current_ = TakeFree();
      Block& b = blocks_[current_];
      const size_t k = std::min(n, kBlockSize - b.size);
      std::memcpy(b.data.data() + b.size, data, k);
      b.size += k;
      data += k;
      n -= k;
      if (b.size == kBlockSize) {
        Submit(current_);
        current_ = -1;
      }
    }
    // Blocks are written on another thread once threads run, so an error may show only in a later
    // Append or in Finish.
    std::lock_guard<std::mutex> guard(lock_);
    return writeErrno_ == 0;
  }

  // Writes and hashes what is left and waits for the threads; false when a write
  // failed, with errno set to its error.
  bool Finish() {
    // The last block is usually partly filled, so Append has not submitted it.
    if (current_ >= 0) {
      if (blocks_[current_].size > 0) Submit(current_);
      current_ = -1;
    }
    // After the join no worker touches the file, the digest or writeErrno_, which is why the error
    // is read without the lock. A second call, such as the destructor's, finds nothing to do and
    // returns the same result.
    StopThreads();
    if (writeErrno_ != 0) errno = writeErrno_;
    return writeErrno_ == 0;
  }

 private:
  // Sixteen blocks of 1 MiB cap the buffered data at 16 MiB; when the disk or the digest falls
  // behind, the receiving thread waits in TakeFree.
  static constexpr size_t kBlockSize = 1 << 20;
  static constexpr size_t kBlocks = 16;
  static constexpr int64_t kFlushEvery = 32 << 20;
  struct Block {
    std::vector<char> data;
    size_t size = 0;
    // Steps still to run on this block: 2 with a hasher, else 1. The block may be refilled only
    // when this reaches 0.
    int pending = 0;
  };

  // Submit calls this before it queues the block, so if a thread can't be created, those already
  // started stop with empty queues and the block is handled inline.
  void StartThreads() {
    try {
      threads_.emplace_back([this] { Work(writes_, [this](Block& b) { Write(b); }); });
      if (hasher_) threads_.emplace_back([this] { Work(hashes_, [this](Block& b) { Hash(b); }); });
      threads_.emplace_back([this] { FlushWhileWritten(); });
    } catch (const std::system_error&) {
      threadsFailed_ = true;  // no threads to spare: the work stays on this thread
      StopThreads();
    }
  }

  // Stopping drains rather than aborts: Work leaves its loop only when its queue is empty. The
  // flusher ends through writesDone_, which the writer sets on its way out.
  void StopThreads() {
    if (threads_.empty()) return;
    {
      std::lock_guard<std::mutex> guard(lock_);
      stop_ = true;
    }
    workCv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  // Reuses a returned block first, then allocates a new one, and waits only when all 16 are in
  // use. Small bodies therefore cost a single buffer.
  int TakeFree() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      if (!free_.empty()) {
        int i = free_.front();
        free_.pop_front();
        return i;
      }
      if (allocated_ < kBlocks) {
        blocks_[allocated_].data.resize(kBlockSize);
        return static_cast<int>(allocated_++);
      }
      freeCv_.wait(guard);
    }
  }

  // Threads start at the first full block. A 600 KiB body arrives here once, from Finish, and is
  // handled inline; a 3.5 MiB body starts them with its first block, and its last half block goes
  // through the queues too.
  void Submit(int i) {
    Block& b = blocks_[i];
    if (threads_.empty() && b.size == kBlockSize && !threadsFailed_) StartThreads();
    if (threads_.empty()) {
      Write(b);
      Hash(b);
      b.size = 0;
      std::lock_guard<std::mutex> guard(lock_);
      free_.push_back(i);
      return;
    }
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Set under the same lock as the pushes, so a worker can't count down before the number is
      // in place.
      b.pending = hasher_ ? 2 : 1;
      writes_.push_back(i);
      if (hasher_) hashes_.push_back(i);
    }
    workCv_.notify_all();
  }

  // Each queue has one thread and is first in, first out, which keeps the file and the digest in
  // the order of the body. The address of the queue tells the writer from the hasher.
  template <typename Step>
  void Work(std::deque<int>& queue, Step step) {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      workCv_.wait(guard, [&] { return !queue.empty() || stop_; });
      if (queue.empty()) {
        if (&queue == &writes_) {
          writesDone_ = true;
          flushCv_.notify_one();
        }
        return;
      }
      int i = queue.front();
      queue.pop_front();
      guard.unlock();
      // Runs without the lock, so receiving goes on meanwhile. Writer and hasher may use the same
      // block at once because both only read it, and pending keeps it from being refilled.
      step(blocks_[i]);
      guard.lock();
      if (--blocks_[i].pending == 0) {
        blocks_[i].size = 0;
        free_.push_back(i);
        freeCv_.notify_one();
      }
    }
  }

  // Flushes as the file grows, and once more as soon as the last block is written,
  // while the digest may still be running: the flush before the rename then finds
  // nothing left.
  void FlushWhileWritten() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      // Wakes after 32 MiB of unflushed data, at the end of writing, or on a write error, which
      // makes further flushing pointless.
      flushCv_.wait(guard, [&] { return writesDone_ || writeErrno_ != 0 || written_ - flushed_ >= kFlushEvery; });
      if (writeErrno_ != 0 || (writesDone_ && written_ == flushed_)) return;
      const bool last = writesDone_;
      // Recorded before the flush starts: bytes written while it runs may not be covered by it and
      // must count towards the next one.
      flushed_ = written_;
      guard.unlock();
      file_.Flush();  // a failure shows again in the last flush, which is checked
      guard.lock();
      if (last) return;
    }
  }

  // After the first failure later blocks are skipped, so nothing lands behind a gap and the first
  // error is the one reported.
  void Write(Block& b) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (writeErrno_ != 0) return;
    }
    const bool ok = file_.WriteAll(std::string_view(b.data.data(), b.size));
    // Saved at once, since later calls may change errno. A zero becomes EIO below because a zero
    // writeErrno_ means success.
    const int err = errno;
    std::lock_guard<std::mutex> guard(lock_);
    if (ok) written_ += static_cast<int64_t>(b.size);
    else writeErrno_ = err != 0 ? err : EIO;
    if (!ok || written_ - flushed_ >= kFlushEvery) flushCv_.notify_one();
  }

  void Hash(Block& b) {
    if (hasher_) hasher_->Update(b.data.data(), b.size);
  }

  platform::File& file_;
  Hasher* hasher_;
  std::array<Block, kBlocks> blocks_;
  // Blocks below this index have their buffer; the others are still empty.
  size_t allocated_ = 0;
  // Index of the block being filled, or -1 for none. Only the thread that calls Append and Finish
  // uses it, so it needs no lock.
  int current_ = -1;
  std::vector<std::thread> threads_;
  bool threadsFailed_ = false;
  std::mutex lock_;
  // Each waits for its own event only: a block to work on (writer and hasher), a
  // free block (the receiving thread), enough written to flush (the flusher).
  std::condition_variable workCv_, freeCv_, flushCv_;
  std::deque<int> free_, writes_, hashes_;
  bool stop_ = false;
  bool writesDone_ = false;  // stopped, and every block written
  int writeErrno_ = 0;
  int64_t written_ = 0;
  int64_t flushed_ = 0;  // written_ when the last flush began
};

// False when either status can't be read, so a target that does not exist yet is not the same
// file.
bool SameFile(const std::string& a, const std::string& b) {
  platform::FileStatus sa, sb;
  return platform::GetFileStatus(a, sa) && platform::GetFileStatus(b, sb) && sa.SameFileAs(sb);
}

// True for a leading slash or backslash, a colon, a double backslash, or a ".." between
// separators. "a\..\b" is refused, while "a..b" passes because ".." must be a whole segment. An
// empty name gives false.
bool UnsafeFileName(const std::string& name) {
  if (name.empty()) return false;
  if (name[0] == '/' || name[0] == '\\' || name.find(':') != std::string::npos ||
      name.find("\\\\") != std::string::npos)
    return true;
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t e = name.find_first_of("/\\", pos);
    if (name.substr(pos, e == std::string::npos ? std::string::npos : e - pos) == "..") return true;
    if (e == std::string::npos) break;
    pos = e + 1;
  }
  return false;
}

// Zero and negative values leave the date alone, so the -1 that ParseHttpDate gives for an
// unreadable date can be passed straight in.
void SetFileTimeUnix(const std::string& path, int64_t unixSeconds) {
  if (unixSeconds <= 0) return;
  platform::SetFileTimes(path, unixSeconds * 1000000000, unixSeconds * 1000000000);
}

// Writes to target + ".part" and renames at the end, so a failed copy leaves an existing target as
// it was. Throws on failure.
void CopyFileKeepingDate(const std::string& url, const std::string& source, const std::string& target) {
  platform::File in = platform::File::Open(source, platform::OpenMode::kRead);
  if (!in) throw Exception(FormatStr("ZarnWget %: unable to read % (%)", url, source, std::strerror(errno)));
  std::string tmp = target + ".part";
  platform::File out = platform::File::Open(tmp, platform::OpenMode::kCreateTruncate, {.mode = 0644});
  if (!out) {
    throw Exception(FormatStr("ZarnWget %: unable to create % (%)", url, tmp, std::strerror(errno)));
  }
  std::vector<char> buf(1 << 20);
  bool ok = true;
  for (;;) {
    int64_t n = in.Read(buf.data(), buf.size());
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (!out.WriteAll(std::string_view(buf.data(), static_cast<size_t>(n)))) {
      ok = false;
      break;
    }
  }
  // The date is taken from the open source and set by name after the rename, once writing can no
  // longer change it. It is cut to whole seconds.
  platform::FileStatus st;
  in.Status(st);
  in.Close();
  if (!ok || !platform::CommitReplacement(out, tmp, target) || !out.Close()) {
    platform::RemoveFile(tmp);
    throw Exception(FormatStr("ZarnWget %: unable to copy % to %", url, source, target));
  }
  SetFileTimeUnix(target, st.modifiedNs / 1000000000);
}

// Accepts LF and CR LF and drops empty lines: "A: 1\r\n\r\nB: 2" gives "A: 1" and "B: 2". A last
// line without a line end is kept.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t e = text.find('\n', pos);
    std::string line = text.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
    pos = e == std::string::npos ? text.size() : e + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Progress of one download: the notification, the print callback, cancellation.
class WgetProgress {
 public:
  // Keeps a reference to the options, which must outlive this object. The notification may still
  // be null after the fallback to the default one.
  WgetProgress(const TZarnWgetOptions& o, const std::string& url)
      : o_(o), url_(url), notification_(o.Notification ? o.Notification : DefaultProgressNotification()) {
    message_ = "Downloading " + LastSegment(url);
  }
  // Runs on exceptions too, so the notification is finished however the download ends.
  ~WgetProgress() {
    if (notification_) notification_->Finish();
  }
  WgetProgress(const WgetProgress&) = delete;
  WgetProgress& operator=(const WgetProgress&) = delete;
  // False when the user asked to stop.
  bool Report(int64_t received, int64_t expected) {
    received_ = received;
    expected_ = expected;
    int64_t elapsed = platform::CurrentClock().MonotonicMs() - startMs_;
    // Bytes per second from milliseconds: 3,000,000 bytes after 1,500 ms give 2,000,000. The test
    // avoids a division by zero within the first millisecond.
    speed_ = elapsed > 0 ? received * 1000 / elapsed : 0;
    if (notification_) {
      if (expected > 0) notification_->Progress(message_, received, expected);
      else notification_->Progress(message_, -1, -1);
      if (notification_->GetCanceled()) return false;
    }
    if (o_.OnPrint) o_.OnPrint(url_, o_.PrintContext, received, expected, speed_);
    // The print callback may have asked to stop (a script's callback that raised).
    return !(notification_ && notification_->GetCanceled());
  }
  void Error(const std::string& text) {
    if (notification_) notification_->Progress(FormatStr("Download error: %", text), -1, -1);
  }
  int64_t received() const { return received_; }

 private:
  const TZarnWgetOptions& o_;
  std::string url_;
  std::shared_ptr<IProgressNotification> notification_;
  std::string message_;
  int64_t startMs_ = platform::CurrentClock().MonotonicMs();
  int64_t received_ = 0, expected_ = -1, speed_ = 0;
};

// "bytes 1000-1499/1500" gives 1000, because atoll stops at the dash. A missing or different
// header gives -1, which can't equal an offset in the file.
int64_t ContentRangeStart(const std::string& value) {
  // "bytes N-M/T"
  if (CompareStrCase(std::string_view(value).substr(0, 6), "bytes ", false) != 0) return -1;
  return std::atoll(value.c_str() + 6);
}

// acceptHead: a check of the answer's headers (a peer's proof of the secret).
bool DirectDownload(const std::string& url, const THttpUrl& u, std::string& target, const TZarnWgetOptions& o,
                    const EVP_MD* md, bool audit = true,
                    const std::function<bool(const THttpResponse&)>& acceptHead = {}) {
  int64_t start = NowUnix();
  WgetProgress progress(o, url);
  const std::string partName = target + ".part";
  // Only a digest over the whole file can prove that old and new bytes belong together, so without
  // a hash the part file starts empty and is removed on failure.
  const bool resume = md != nullptr;
  Hasher hasher(md);

  // A second pass happens only after a 416 answer to a resumed request; otherwise the first pass
  // returns or throws.
  for (int attempt = 0;; ++attempt) {
    PartFile part(url, partName);
    int64_t existing = 0;
    if (resume) {
      existing = part.Size();
      // The digest must cover the whole file, not just the bytes about to arrive. The hasher is
      // fresh here: newly built, or reset before the second pass.
      if (existing > 0) part.HashExisting(hasher);
    } else {
      part.Truncate();
    }

    THttpExchange ex;
    ex.method = "GET";
    ex.url = url;
    ex.proxy = o.Proxy;
    ex.userAgent = o.UserAgent.empty() ? DefaultUserAgent() : o.UserAgent;
    ex.verifyCert = o.VerifyCert;
    ex.clientCertificatePath = o.ClientCertificatePath;
    ex.clientPrivateKeyPath = o.ClientPrivateKeyPath;
    ex.onGetPrivateKeyPassword = o.OnGetPrivateKeyPassword;
    ex.onAuthorize = o.OnAuthorize ? o.OnAuthorize : DefaultOnHttpAuthorize;
    ex.onProxyRefused = o.OnProxyRefused;
    ex.timeoutMs = o.TimeoutMs;
    ex.keepAlive = true;
    ex.acceptGzip = false;  // byte ranges count bytes of the file itself
    ex.maxRecvBytesPerSecond = o.BandwidthMiBPerSecond * 1048576;
    ex.cookies = o.Session ? &o.Session->CookieManager() : nullptr;
    if (std::string lang = HttpAcceptLanguage(); !lang.empty()) ex.headers.push_back("Accept-Language: " + lang);
    for (auto& line : SplitLines(o.ExtraHeaders)) ex.headers.push_back(line);
    // With 1000 bytes on disk this asks for "bytes=1000-", everything from offset 1000 on.
    if (existing > 0) ex.headers.push_back("Range: bytes=" + std::to_string(existing) + "-");
    // Credentials in the URL win over the bearer token.
    if (!u.user.empty()) ex.originHeaders.push_back(BasicAuthorizationHeader(u.user, u.password));
    else if (!o.BearerToken.empty()) ex.originHeaders.push_back("Authorization: Bearer " + o.BearerToken);

    // With 1000 bytes on disk and a 206 body of 500, base is 1000 and written ends at 500. Their
    // sum, 1500, is what the size limit and the audit record use.
    int64_t base = existing;  // bytes already in the file before this answer's body
    int64_t written = 0;
    // Declared after part, so it is destroyed first and its threads are joined before the file
    // closes.
    BodyPipeline sink(part.file(), md ? &hasher : nullptr);
    bool overflow = false, badRange = false, canceled = false, writeFailed = false, unauthentic = false;
    ex.onHead = [&](const THttpResponse& head) {
      if (acceptHead && (head.StatusCode == 200 || head.StatusCode == 206) && !acceptHead(head)) {
        unauthentic = true;
        return true;  // the body is dropped by onBody
      }
      if (head.StatusCode == 206) {
        // Bytes from another offset would corrupt the file if appended, so the start must equal
        // what was asked for.
        if (ContentRangeStart(HttpResponseHeader(head, "Content-Range")) != existing) badRange = true;
        return true;
      }
      if (head.StatusCode == 200) {
        // The server ignored the range and sends the whole file, so the old bytes, their digest
        // and the base all go. No block has been submitted yet, so no thread is using the file.
        if (existing > 0) {
          part.Truncate();
          hasher.Reset();
          base = 0;
        }
        return true;
      }
      return false;
    };
    ex.onBody = [&](const char* data, size_t n) {
      if (badRange || unauthentic) return false;
      written += static_cast<int64_t>(n);
      // Checked before the bytes are stored. With a limit of 1000, a base of 600 and 300 already
      // written, a chunk of 200 makes 1100 and is refused. Zero means no limit.
      if (o.MaxBytes > 0 && base + written > o.MaxBytes) {
        overflow = true;
        return false;
      }
      if (!sink.Append(data, n)) {
        writeFailed = true;
        return false;
      }
      return true;
    };
    ex.onProgress = [&](int64_t received, int64_t expected) {
      if (!progress.Report(base + received, expected > 0 ? base + expected : -1)) {
        canceled = true;
        return false;
      }
      return true;
    };

    THttpExchangeResult res;
    std::string failure;
    // Exceptions are held back as text, so that the pipeline is finished and the part file dealt
    // with before anything is thrown.
    try {
      res = PerformHttpExchange(ex);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    int writeError = 0;
    // Has to precede HexDigest, the removal and the rename, as the threads may still be writing
    // and hashing. errno is copied at once, before other calls can change it.
    if (!sink.Finish()) {
      writeFailed = true;
      writeError = errno;
    }
    const THttpResponse& r = res.response;
    if (failure.empty()) {
      // The flags come before the transport result because they name the real reason when a
      // callback stopped the transfer. A canceled download with a hash keeps its part file for the
      // next run.
      if (canceled) {
        if (!resume) part.Remove();
        throw EZarnUserCanceled("Download stopped by the user");
      }
      if (overflow) {
        part.Remove();
        throw Exception(FormatStr("ZarnWget %: the server sent more than % bytes", url, o.MaxBytes));
      }
      if (badRange) {
        part.Remove();
        throw Exception(FormatStr("ZarnWget %: the server resumed at another position", url));
      }
      if (unauthentic) {
        part.Remove();
        throw Exception(FormatStr("ZarnWget %: the answer does not prove the shared secret", url));
      }
      if (writeFailed) failure = FormatStr("ZarnWget %: unable to write % (%)", url, partName, std::strerror(writeError));
      else if (!res.transport.ok) failure = res.transport.error;
    }
    // The server can't serve the offset, for instance when a complete 1500-byte part asks for
    // "bytes=1500-". Starting again from zero settles it, and the attempt test prevents an endless
    // loop.
    if (failure.empty() && r.StatusCode == 416 && existing > 0 && attempt == 0) {
      part.Remove();
      hasher.Reset();
      continue;
    }
    if (failure.empty() && r.StatusCode != 200 && r.StatusCode != 206) {
      progress.Error(HttpResponseErrorText(r));
      if (!resume) part.Remove();
      std::string text = ((r.StatusCode >= 500 && r.StatusCode <= 599) ? "Server " : "Client ") +
                         HttpResponseErrorText(r);
      // An HTTP status error carries the response in its own exception type, while transport and
      // write failures throw a plain Exception. With a hash, the part file survives both.
      throw EHTTPException(text, r);
    }
    if (!failure.empty()) {
      progress.Error(failure);
      if (!resume) part.Remove();
      throw Exception(failure + "\r\n" + r.Content);
    }

    if (md) {
      std::string actual = hasher.HexDigest();
      if (CompareStrCase(actual, o.ExpectedHash, false) != 0) {
        // A complete file of the wrong content must not be "resumed" next time.
        part.Remove();
        throw Exception(FormatStr("ZarnWget %: hash mismatch, expected % but the file has %", url,
                                  o.ExpectedHash, actual));
      }
    }
    // Flushed before the rename: a power cut must not leave a short file under the final name.
    if (!platform::CommitReplacement(part.file(), partName, target)) {
      part.Remove();
      throw Exception(FormatStr("ZarnWget %: unable to write %", url, target));
    }
    // Closing releases the lock only after the rename, so no second writer can get hold of the
    // part file in between.
    part.Close();
    SetFileTimeUnix(target, ParseHttpDate(HttpResponseHeader(r, "Last-Modified")));
    // CachedDownload passes audit as false, directly and through PeerDownload, because it reports
    // one record of its own.
    if (audit) ZarnWgetAuditCallback("Default", u.host, url, base + written, start, NowUnix());
    return platform::PathExists(target);
  }
}

// Expected must not be empty: an empty hash gives an empty digest, and the two would compare
// equal. A file that can't be opened also gives an empty digest, which does not match a real hash.
bool HasHash(const std::string& file, const std::string& expected) {
  if (!platform::IsRegularFile(file)) return false;
  return CompareStrCase(HashFileForExpected(file, expected), expected, false) == 0;
}

// The peers of the network, asked by unicast (last peer) then by broadcast; each
// answering peer is tried in order until one transfer verifies. True when the
// target holds the file.
bool PeerDownload(const std::string& target, const TZarnWgetOptions& o, const EVP_MD* md,
                  peercache::THttpPeerCache& pc, const std::string& hash, std::vector<std::string>& steps) {
  const THttpPeerCacheSettings& s = pc.Options().settings;
  const bool tryAll = s.HasOption("pcoTryAllPeers");
  std::vector<peercache::TPeerAnswer> peers;
  std::string last = pc.LastPeer();
  if (s.HasOption("pcoTryLastPeer") && !last.empty() && !pc.Banned(last)) {
    steps.push_back("wgsAlternateLastPeer");
    peers = pc.Discover(hash, 0, last, 1);
  }
  // The broadcast is skipped once the last peer has answered. If its transfer then fails, the
  // function returns false and the caller turns to the origin.
  if (peers.empty()) {
    steps.push_back("wgsAlternateBroadcast");
    peers = pc.Discover(hash, 0, "", tryAll ? 0 : 1);
  }
  bool first = true;
  for (const auto& peer : peers) {
    if (pc.Banned(peer.address)) continue;
    steps.push_back(first ? "wgsAlternateGet" : "wgsAlternateGetNext");
    first = false;
    auto t = pc.PrepareTransfer(peer, hash);
    THttpUrl pu;
    ParseHttpUrl(t.url, pu);
    // Starts from fresh options: the caller's proxy, session, bearer token, client certificate and
    // extra headers are meant for the origin and are not passed on to a peer.
    TZarnWgetOptions po;
    po.ExpectedHash = o.ExpectedHash;
    po.VerifyCert = "0";  // a certificate made at the peer's start: the secret authenticates it
    po.TimeoutMs = o.TimeoutMs;
    po.OnPrint = o.OnPrint;
    po.PrintContext = o.PrintContext;
    po.Notification = o.Notification;
    po.BandwidthMiBPerSecond = o.BandwidthMiBPerSecond;
    po.ExtraHeaders = t.authorizationLine;
    // The size the peer announced caps the transfer, so it can't fill the disk with more; the
    // caller's limit applies when no size is known.
    po.MaxBytes = peer.size > 0 ? peer.size : o.MaxBytes;
    // DirectDownload takes the name by non-const reference, while target is const here.
    std::string name = target;
    try {
      DirectDownload(t.url, pu, name, po, md, false,
                     [&](const THttpResponse& head) {
                       return pc.CheckTransferAnswer(t, HttpResponseHeader(head, peercache::kAnswerAuthHeader));
                     });
      steps.push_back("wgsAlternateSuccess");
      pc.SetLastPeer(peer.address);
      return true;
    } catch (const EZarnUserCanceled&) {
      // The user's choice is not the peer's failure, so it ends the whole download without a ban
      // or a further attempt.
      throw;
    } catch (const std::exception& e) {
      steps.push_back("wgsAlternateFailed");
      SynLogFamily("TPeercacheLog").Log(sllWarning, FormatStr("Peercache: transfer from % failed: %", peer.address,
                                                              e.what()));
      pc.Ban(peer.address);
      // Bytes of a failing peer are never resumed from another source.
      std::error_code ec;
      std::filesystem::remove(target + ".part", ec);
      // Without pcoTryAllPeers, one failed transfer ends the search.
      if (!tryAll) break;
    }
  }
  return false;
}

// Tries the sources from cheapest to dearest: the target itself, the peer cache on this machine,
// the cache folders, the peers, then the origin. An empty step means not found yet, and each later
// source tests it. Expects a non-null md, as ZarnWget ensures.
bool CachedDownload(const std::string& url, const THttpUrl& u, std::string& target, const TZarnWgetOptions& o,
                    const EVP_MD* md) {
  TZarnMGetProcess& p = *o.MGet;
  std::shared_ptr<peercache::THttpPeerCache> pc = p.PeerCache();  // held for the whole call
  std::vector<std::string> steps;
  int64_t start = NowUnix();
  std::string hash = o.ExpectedHash;
  // Cache files are named by their hash, so "AB12..." and "ab12..." must lead to the same name.
  for (char& c : hash) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string step;
  if (HasHash(target, hash)) {
    steps = {"wgsAlreadExisting"};
    step = "AlreadyExisting";
  }
  if (step.empty() && pc) {
    if (std::string cached = pc->CachedFile(hash); !cached.empty()) {
      if (HasHash(cached, hash)) {
        CopyFileKeepingDate(url, cached, target);
        steps = {"wgsAlternateFromCache", "wgsAlternateSuccess"};
        step = "LocalPeercache";
      } else if (cached.rfind(pc->Options().settings.CacheTempPath, 0) == 0) {
        std::error_code ec;  // a wrong file under a hash name is never served; the permanent cache is not ours to prune
        std::filesystem::remove(cached, ec);
      }
    }
  }
  for (size_t i = 0; step.empty() && i < p.CacheFolders.size(); ++i) {
    std::string cached = p.CacheFolders[i] + "/" + hash;
    if (HasHash(cached, hash)) {
      CopyFileKeepingDate(url, cached, target);
      steps = {"wgsFromCache"};
      // Only the first folder is cleaned up, as it is the one this function writes to; the others
      // are just read.
      step = "Localcache";
    } else if (i == 0) {
      platform::RemoveFile(cached);  // a wrong file under a hash name is never served
    }
  }
  if (step.empty() && pc && PeerDownload(target, o, md, *pc, hash, steps)) {
    step = "Peercache";
    pc->AddToTempCache(target, hash);
    steps.push_back("wgsAlternateCopiedInCache");
  }
  if (step.empty()) {
    // Throws on failure, so what follows adds only a file whose digest matched to a cache.
    DirectDownload(url, u, target, o, md, false);
    steps.push_back("wgsGet");
    step = "Default";
    if (pc) {
      pc->AddToTempCache(target, hash);
      steps.push_back("wgsAlternateCopiedInCache");
    } else if (!p.CacheFolders.empty()) {
      // The target is already complete at this point, so failing to fill the cache is logged and
      // does not fail the download.
      try {
        platform::CreateFolder(p.CacheFolders[0], 0755);
        CopyFileKeepingDate(url, target, p.CacheFolders[0] + "/" + hash);
      } catch (const std::exception& e) {
        SynLog(sllWarning, e.what());
      }
    }
  }
  p.SetLastSteps(steps);
  if (o.Steps) *o.Steps = steps;
  platform::FileStatus st;
  bool exists = platform::GetFileStatus(target, st);
  int64_t bytes = exists ? static_cast<int64_t>(st.size) : 0;
  Json stepsJson = Json::array();
  for (const auto& s : steps) stepsJson.push_back(s);
  // The callback gets one closing call in which its first argument is a summary text instead of
  // the bare URL, with the file size as both received and expected and a speed of 0.
  if (o.OnPrint) {
    o.OnPrint(FormatStr("% % (using %) Debug steps:%", url, o.ExpectedHash, step, stepsJson.dump()), o.PrintContext,
              bytes, bytes, 0);
  } else {
    std::printf("%s\nSteps: %s\n", step.c_str(), stepsJson.dump().c_str());
    std::fflush(stdout);
  }
  std::string source = pc ? pc->InterfaceName() : p.InterfaceName;
  ZarnWgetAuditCallback(step, source, url, bytes, start, NowUnix());
  return exists;
}

}  // namespace

// Returns an empty string when there is no expected hash or the file can't be opened, and throws
// when the hash has an unknown length.
std::string HashFileForExpected(const std::string& fileName, const std::string& expectedHash) {
  const EVP_MD* md = HashForExpected(expectedHash);
  if (!md) return "";
  platform::File file = platform::File::Open(fileName, platform::OpenMode::kRead);
  if (!file) return "";
  Hasher h(md);
  std::vector<char> buf(1 << 20);
  for (;;) {
    int64_t n = file.Read(buf.data(), buf.size());
    if (n <= 0) break;
    h.Update(buf.data(), static_cast<size_t>(n));
  }
  return h.HexDigest();
}

bool ZarnWget(const std::string& url, std::string& target, const TZarnWgetOptions& o) {
  THttpUrl u;
  if (!ParseHttpUrl(url, u)) throw Exception(url + " is not a valid URL");
  if (u.scheme == "file") {
    if (target.empty()) throw Exception(FormatStr("ZarnWget %: destination filename is empty", url));
    std::string path = "/" + u.path;
    if (UnsafeFileName(LastSegment(path))) throw Exception(FormatStr("ZarnWget: destination filename is not safe %", path));
    // Copying a file onto itself would empty it, whatever spelling names it.
    if (CompareStrCase(target, path, false) == 0 || SameFile(target, path))
      throw Exception(FormatStr("ZarnWget: Source and destination are the same %", path));
    CopyFileKeepingDate(url, path, target);
    return platform::PathExists(target);
  }
  if (u.scheme != "http" && u.scheme != "https") throw Exception(url + " is not a valid URL");
  if (target.empty()) throw Exception(FormatStr("ZarnWget %: destination filename is empty", url));
  // Resolved before any transfer, so a hash of the wrong length throws without touching the
  // network or the target.
  const EVP_MD* md = HashForExpected(o.ExpectedHash);
  SynLog(sllDebug, FormatStr("TZarnWgetPrintHook.Create context=%", reinterpret_cast<uintptr_t>(o.PrintContext)));
  // Without a hash to check, a cache could hand out anything: download directly.
  if (o.MGet && md) return CachedDownload(url, u, target, o, md);
  return DirectDownload(url, u, target, o, md);
}

// Sends a HEAD request and fills the response. For http and https the result is false only for 400
// to 499 and 666, so a 503 still gives true. A file URL gives true even when the file is missing,
// so callers must read StatusCode.
bool ZarnWget_Try(const std::string& url, THttpResponse& response, const TZarnWgetOptions& o) {
  SynLog(sllDebug, FormatStr("ZarnWget_Try %", url));
  ClearHttpResponse(response);
  THttpUrl u;
  if (!ParseHttpUrl(url, u)) throw Exception(url + " is not a valid URL");
  if (u.scheme == "file") {
    response.Url = url;
    platform::FileStatus st;
    std::string path = "/" + u.path;
    if (platform::GetFileStatus(path, st)) {
      response.StatusCode = 200;
      response.ContentLength = static_cast<int64_t>(st.size);
    } else {
      response.StatusCode = 404;
    }
    return true;
  }
  THttpExchange ex;
  ex.method = "HEAD";
  ex.url = url;
  ex.proxy = o.Proxy;
  ex.userAgent = o.UserAgent.empty() ? DefaultUserAgent() : o.UserAgent;
  ex.verifyCert = o.VerifyCert;
  ex.clientCertificatePath = o.ClientCertificatePath;
  ex.clientPrivateKeyPath = o.ClientPrivateKeyPath;
  ex.onGetPrivateKeyPassword = o.OnGetPrivateKeyPassword;
  ex.onAuthorize = o.OnAuthorize ? o.OnAuthorize : DefaultOnHttpAuthorize;
  ex.onProxyRefused = o.OnProxyRefused;
  ex.timeoutMs = o.TimeoutMs;
  ex.acceptGzip = false;
  ex.cookies = o.Session ? &o.Session->CookieManager() : nullptr;
  // Asks for the file unencoded, so that a Content-Length in the answer describes the file itself
  // and not a compressed form.
  ex.headers.push_back("Accept-Encoding: identity");
  if (std::string lang = HttpAcceptLanguage(); !lang.empty()) ex.headers.push_back("Accept-Language: " + lang);
  if (!u.user.empty()) ex.originHeaders.push_back(BasicAuthorizationHeader(u.user, u.password));
  response = PerformHttpExchange(ex).response;
  int s = response.StatusCode;
  return !((s >= 400 && s <= 499) || s == 666);
}

}  // namespace zarn
