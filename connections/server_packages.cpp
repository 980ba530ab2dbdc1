// TZarnServer: package and file uploads, deletions and stripped packages. Files are
// streamed from disk (never held whole in memory) with upload progress.
#include "connections/uzarnserverconnection.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "core/json_utils.h"
#include "connections/mgmt_server_api.h"
#include "connections/server_repo_hooks.h"
#include "connections/uZarnNotifications.h"
#include "core/format_str.h"
#include "core/jynstrings.h"
#include "core/names_dates.h"
#include "core/progress_notification.h"
#include "platform/file.h"
#include "platform/file_system.h"

namespace zarn {

namespace api = mgmtapi;

namespace {

// Without a separator find_last_of returns npos, and npos + 1 wraps to 0, so the whole text is the
// name. "dir/a.zarn" gives "a.zarn", and a path ending in a separator gives an empty name.
std::string BaseName(const std::string& path) { return path.substr(path.find_last_of("/\\") + 1); }

bool IsSuccess(const Json& answer) {
  if (!answer.is_object()) return false;
  auto it = answer.find(api::mSuccess);
  return it != answer.end() && it->is_boolean() && it->get<bool>();
}

// A message that is not a string is returned as its JSON text, so structured details still reach
// the user; a missing one gives an empty text.
std::string MsgOf(const Json& answer) {
  auto it = answer.find(api::mMsg);
  if (it == answer.end()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// An open file read at offsets; shared by the body reader while a request runs.
struct OpenFile {
  // Only regular files are accepted: a directory opens on some platforms, but has no content to
  // stream, and is reported as EISDIR. The size is taken once here, and the body lengths are built
  // from it.
  explicit OpenFile(const std::string& path)
      : file(platform::File::Open(path, platform::OpenMode::kRead)) {
    platform::FileStatus st;
    if (!file || !file.Status(st) || !st.IsRegular()) {
      int err = !file || !file.Status(st) ? errno : EISDIR;
      throw EZarnException("Unable to open " + path + ": " + std::strerror(err ? err : EISDIR));
    }
    size = static_cast<int64_t>(st.size);
  }
  int64_t Read(int64_t offset, char* buf, size_t n) const {
    // Reads name their offset and use no shared file position, so the same range can be read
    // again. The member is mutable because this method is const.
    return file.ReadAt(buf, n, static_cast<uint64_t>(offset));
  }
  mutable platform::File file;
  int64_t size = 0;
};

}  // namespace

// ---- Streamed bodies

THttpBodySource THttpBodySource::FromFile(const std::string& path) {
  auto file = std::make_shared<OpenFile>(path);
  THttpBodySource s;
  s.size = file->size;
  // The lambda holds the shared pointer, so the file stays open as long as any copy of the reader
  // exists and closes with the last one.
  s.reader = [file](int64_t offset, char* buf, size_t n) { return file->Read(offset, buf, n); };
  return s;
}

THttpBodySource THttpBodySource::Multipart(const TStringArray& fieldNames, const TStringArray& fileNames,
                                          const std::string& boundary) {
  // Segments: literal texts and whole files, read in order at any offset.
  struct Segment {
    std::string text;
    std::shared_ptr<OpenFile> file;
    int64_t start = 0, size = 0;
  };
  auto segments = std::make_shared<std::vector<Segment>>();
  int64_t total = 0;
  // Each segment starts where the previous one ended, so the list is sorted by offset and total
  // ends up as the exact body length. The reader relies on both.
  auto add = [&](Segment s) {
    s.start = total;
    s.size = s.file ? s.file->size : static_cast<int64_t>(s.text.size());
    total += s.size;
    segments->push_back(std::move(s));
  };
  for (size_t i = 0; i < fileNames.size(); ++i) {
    std::string base = BaseName(fileNames[i]);
    // A file without a given field name gets its base name and index: the second file "a.zarn"
    // becomes "a.zarn-1", so two files with one name still have different fields.
    std::string field = i < fieldNames.size() ? fieldNames[i] : base + "-" + std::to_string(i);
    add({"--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + base +
             "\"\r\nContent-Type: application/octet-stream\r\n\r\n",
         nullptr});
    // All files are opened while the body is built, so a missing one throws before anything is
    // sent.
    add({"", std::make_shared<OpenFile>(fileNames[i])});
    add({"\r\n", nullptr});
  }
  add({"--" + boundary + "--\r\n", nullptr});
  THttpBodySource s;
  s.size = total;
  // Each call searches from the first segment and keeps no position between calls. With sizes 10,
  // 100 and 2, a read of 20 bytes at offset 105 skips the first, takes 5 bytes at 95 of the
  // second, then 2 from the third, and returns 7 if nothing follows. An offset past the end
  // returns 0.
  s.reader = [segments](int64_t offset, char* buf, size_t n) -> int64_t {
    size_t done = 0;
    for (const auto& seg : *segments) {
      if (done == n) break;
      if (offset + static_cast<int64_t>(done) >= seg.start + seg.size) continue;
      int64_t at = offset + static_cast<int64_t>(done) - seg.start;
      size_t want = static_cast<size_t>(std::min<int64_t>(seg.size - at, static_cast<int64_t>(n - done)));
      if (seg.file) {
        int64_t got = seg.file->Read(at, buf + done, want);
        if (got < 0) return -1;
        done += static_cast<size_t>(got);
        // A file that gives fewer bytes than asked ends the read here. Going on would put the next
        // segment's bytes in the wrong place.
        if (static_cast<size_t>(got) < want) break;
      } else {
        std::memcpy(buf + done, seg.text.data() + at, want);
        done += want;
      }
    }
    return static_cast<int64_t>(done);
  };
  return s;
}

// ---- Uploads

bool TZarnServer::UploadPackage(const std::string& fileName, std::string& message, std::string& uploadedName) {
  message.clear();
  uploadedName.clear();
  std::string base = BaseName(fileName);
  try {
    THttpBodySource body = THttpBodySource::FromFile(fileName);
    THttpResponse r;
    HttpPostStream(api::kUploadPackages, {"filesize", body.size, "filenames", base}, body, "POST",
                   "application/octet-stream", FormatStr("Uploading %", base), r);
    Json answer = ReadJson(r.Content);
    bool ok = IsSuccess(answer);
    if (!ok) message = "Upload error for " + base;
    if (answer.is_object()) {
      // The name under which the server stored the package is read from result.done[0].filename.
      // Each level is checked first, and uploadedName stays empty if one is missing or has another
      // type.
      const Json* res = answer.contains(api::mResult) ? &answer[api::mResult] : nullptr;
      if (res && res->is_object() && res->contains("done") && (*res)["done"].is_array() && !(*res)["done"].empty()) {
        const Json& first = (*res)["done"][0];
        if (first.is_object() && first.contains("filename") && first["filename"].is_string())
          uploadedName = first["filename"].get<std::string>();
      }
      message += " : " + MsgOf(answer);
      // The cached index is dropped after any JSON object answer, also one that reports failure,
      // so the next lookup does not rely on an index from before the upload.
      ClearRepoCache();
    } else {
      message += " : " + r.Content + " status: " + std::to_string(r.StatusCode);
    }
    return ok;
  } catch (const std::exception& e) {
    message = e.what();
    return false;
  }
}

bool TZarnServer::UploadPackages(const TStringArray& fileNames, std::string& message) {
  message.clear();
  try {
    int64_t total = 0;
    std::string names;
    for (const auto& f : fileNames) {
      platform::FileStatus st;
      // The total is the sum of the file sizes, without the multipart headers around them. A file
      // whose status cannot be read adds nothing to it.
      if (platform::GetFileStatus(f, st)) total += static_cast<int64_t>(st.size);
      if (!names.empty()) names += ",";
      names += BaseName(f);
    }
    Json answer = PostFiles(api::kUploadPackages, {"filesize", total, "filenames", names}, {}, fileNames);
    bool ok = IsSuccess(answer);
    if (!ok) message = "Upload error";
    if (!answer.is_null()) {
      message += " : " + MsgOf(answer);
      ClearRepoCache();
    }
    return ok;
  } catch (const std::exception& e) {
    message = e.what();
    return false;
  }
}

std::string TZarnServer::HashFileWithProgress(const std::string& fileName) {
  // The connection's own notification comes first, then the default one. Either may be null, hence
  // the test before each use.
  auto n = progress_ ? progress_ : DefaultProgressNotification();
  std::string base = BaseName(fileName);
  if (n) n->Progress(FormatStr("Calculating hash of % file...", base), 0, 100);
  OpenFile file(fileName);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  // Reads of 1 MiB (8 MiB at most go to the digest at once) keep a cancel answered quickly.
  constexpr size_t kChunk = 64 << 10;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  int64_t done = 0;
  int lastPct = -1;
  // Cancel is checked before each read of at most 65536 bytes. An empty file skips the loop, which
  // also avoids dividing by a size of zero, and gives the digest of no data.
  while (done < file.size) {
    if (n && n->GetCanceled()) throw EZarnUserCanceled("Action canceled by user");
    size_t want = static_cast<size_t>(std::min<int64_t>(kChunk, file.size - done));
    int64_t got = file.Read(done, buf.get(), want);
    // A read of zero bytes before the expected size means the file became shorter. Throwing here
    // prevents an endless loop and a hash of partial content.
    if (got <= 0) throw EZarnException("Unable to read " + fileName);
    EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(got));
    done += got;
    // The display is updated only when the whole percentage changes. For 200000 bytes the four
    // reads give 32, 65, 98 and 100.
    int pct = static_cast<int>(done * 100 / file.size);
    if (n && pct != lastPct) {
      n->UpdateProgress(pct, 100);
      lastPct = pct;
    }
  }
  if (n && n->GetCanceled()) throw EZarnUserCanceled("Action canceled by user");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  if (n) n->Finish();
  return HexLower(md, len);
}

bool TZarnServer::UploadFile(const std::string& fileName, std::string& result, std::string& message,
                             std::string* hash) {
  result.clear();
  message.clear();
  std::string local;
  // The hash works both ways. A caller that passes a non-empty one saves reading the file twice;
  // an empty one is filled with the computed value. Without the pointer a local string takes its
  // place.
  std::string& h = hash ? *hash : local;
  std::string base = BaseName(fileName);
  try {
    if (h.empty()) h = HashFileWithProgress(fileName);
    THttpBodySource body = THttpBodySource::FromFile(fileName);
    THttpResponse r;
    HttpPostStream(api::kUploadFile, {"filename", base, "hash", h}, body, "POST", "application/octet-stream",
                   FormatStr("Uploading %", base), r);
    Json answer = ReadJson(r.Content);
    bool ok = IsSuccess(answer);
    if (!ok) message = "Upload error for " + base;
    if (answer.is_object()) {
      // The server's message replaces the generic error text, which therefore survives only when
      // the answer is not an object.
      message = MsgOf(answer);
      if (answer.contains(api::mResult)) {
        const Json& res = answer[api::mResult];
        result = res.is_string() ? res.get<std::string>() : res.dump();
        // The caller's hash becomes the result that the server returned, whatever was sent.
        h = result;
      }
    } else {
      message += " : " + r.Content + " status: " + std::to_string(r.StatusCode);
    }
    return ok;
  } catch (const std::exception& e) {
    message = e.what();
    return false;
  }
}

bool TZarnServer::MergeStrippedPackage(const std::string& oldPackageUuid, const std::string& fileName,
                                       std::string& message) {
  message.clear();
  std::string base = BaseName(fileName);
  try {
    THttpBodySource body = THttpBodySource::FromFile(fileName);
    THttpResponse r;
    HttpPostStream(api::kMergeStrippedPackage, {"old_package_uuid", oldPackageUuid, "filename", base}, body, "POST",
                   "application/zip", FormatStr("Uploading %", base), r);
    // A 5xx is a failed merge too: the caller would report success otherwise.
    bool ok = r.StatusCode > 0 && r.StatusCode < 400;
    if (!ok) message = "Upload error for " + base + " : " + MsgOf(HttpResponseAsDocVariant(r));
    return ok;
  } catch (const std::exception& e) {
    message = e.what();
    return false;
  }
}

// ---- Deletions

namespace {
std::string DeleteError(const std::exception& e) {
  std::string text = "Error deleting packages: %s";
  // The exception text is inserted as it is, so a percent sign in it is not taken as a format.
  return text.replace(text.find("%s"), 2, e.what());
}
}  // namespace

bool TZarnServer::DeletePackages(const Json& fileNames, std::string& message) {
  message.clear();
  try {
    Json answer = JsonPost(api::kPackagesDelete, {}, fileNames);
    if (!answer.is_null()) message = MsgOf(answer);
    return IsSuccess(answer);
  } catch (const std::exception& e) {
    message = DeleteError(e);
    return false;
  }
}

bool TZarnServer::DeletePackagesByUUID(const TStringArray& uuids, std::string& message) {
  message.clear();
  try {
    // UUIDs the server's index does not list still go: the server knows them.
    Json fileNames = Json::array();
    // File names are an addition to the UUIDs. Without a repository, a lookup hook or an index
    // entry the name is left out, while the full UUID list is still sent.
    if (auto repo = GetRepo()) {
      auto lookUp = GetServerRepoHooks().packageFileName;
      for (const auto& uuid : uuids) {
        std::string name = lookUp ? lookUp(*repo, uuid) : "";
        if (!name.empty()) fileNames.push_back(name);
      }
    }
    Json body = {{"package_uuids", uuids}, {"filenames", fileNames}};
    Json answer;
    JsonPostDV(answer, api::kPackagesDeleteByUuid, {}, body);
    if (answer.is_object() && !answer.empty()) message = MsgOf(answer);
    return answer.is_object() && !answer.empty() && IsSuccess(answer);
  } catch (const std::exception& e) {
    message = DeleteError(e);
    return false;
  }
}

// ---- Stripped packages

std::string TZarnServer::GetStrippedPackage(const std::string& uuid, const std::string&, bool hostPackage) {
  // Host packages are fetched by a path built from the UUID, others by a query parameter. Both
  // return the response body as it came.
  THttpResponse r;
  if (hostPackage)
    // One path segment whatever the text holds ("/", "?", "#", "..").
    HttpRequest(std::string(api::kHostPackages) + PercentEncode(uuid) + ".zarn", {}, "GET", "", false, true, "",
                "", "", r);
  else
    HttpRequest(api::kGetStrippedPackage, {"package_uuid", uuid}, "GET", "", false, true, "", "", "", r);
  return r.Content;
}

}  // namespace zarn
