// zarnlicences: downloads through ZarnWget with the Python lock released, the
// progress and audit bridges back into Python, and the process-wide peer cache.
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "connections/peercache/peercache_engine.h"
#include "connections/uZarnHttpUtils.h"
#include "connections/uZarnNotifications.h"
#include "core/format_str.h"
#include "core/log_family.h"
#include "core/peercache_hook.h"
#include "core/zarn_settings.h"
#include "crypto/ca_bundles.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/netif.h"
#include "python/python_engine.h"
#include "python/uPyConverter.h"
#include "python/uPythonClass.h"
#include "python/zarnlicences_internal.h"

namespace zarn::zl {

namespace {

// Turns a null result of the Python C API into the exception that the wrappers use, leaving the
// Python error set.
PPyObject Checked(PPyObject o) {
  if (!o) throw EPyErrorPending();
  return o;
}

// The URL as logs may show it: the password of any user info as "***".
std::string LoggedUrl(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < start) return url;
  size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

int64_t NowUnix() { return platform::CurrentClock().UnixMs() / 1000; }

// The steps of a download in the order of the platform's step list.
const char* const kStepNames[] = {
    "wgsUrlFile",           "wgsFileName",          "wgsHashed",
    "wgsAlreadExisting",    "wgsFromCache",         "wgsResume",
    "wgsHead",              "wgsAbortResume",       "wgsFromScratch",
    "wgsNewStream",         "wgsDeleteFile",        "wgsAlternateFromCache",
    "wgsAlternateLastPeer", "wgsAlternateBroadcast", "wgsAlternateGet",
    "wgsAlternateGetNext",  "wgsAlternateSuccess",  "wgsAlternateFailed",
    "wgsAlternateReset",    "wgsAlternateAlreadyInCache", "wgsAlternateWrongSizeInCache",
    "wgsAlternateCopiedInCache", "wgsProgressive", "wgsProgressiveFailed",
    "wgsGet",               "wgsLastMod",           "wgsAlternateRename",
    "wgsAlternateFailedRename", "wgsAlternateFailedCopyInCache", "wgsLastModFailed"};

// Puts the steps into the table's order, whatever order they came in: wgsGet, wgsHead becomes
// wgsHead, wgsGet. Repeated steps appear once, and a name that is not in the table is dropped, so
// a new step must be added there to show up in the statistics.
std::vector<std::string> OrderedSteps(const std::vector<std::string>& steps) {
  std::vector<std::string> out;
  for (const char* name : kStepNames)
    if (std::find(steps.begin(), steps.end(), name) != steps.end()) out.push_back(name);
  return out;
}

// Names where the file came from. The order of the tests matters, since one download can record
// several steps: with both wgsFromCache and wgsAlternateSuccess the answer is "Peercache".
std::string SourceOfSteps(const std::vector<std::string>& steps) {
  auto has = [&](const char* s) { return std::find(steps.begin(), steps.end(), s) != steps.end(); };
  if (has("wgsAlternateSuccess")) return has("wgsAlternateFromCache") ? "LocalPeercache" : "Peercache";
  if (has("wgsFromCache")) return "Localcache";
  if (has("wgsAlreadExisting")) return "AlreadyExisting";
  return "Default";
}

// A password that leaves no copy behind.
struct TWipedText {
  std::string text;
  TWipedText() = default;
  // Copying is forbidden so that the text cannot end up in a second buffer by accident. This also
  // makes TClientCert impossible to copy, so it is passed by reference.
  TWipedText(const TWipedText&) = delete;
  TWipedText& operator=(const TWipedText&) = delete;
  ~TWipedText() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

struct TClientCert {
  std::string certificate, key;
  TWipedText password;
};

// Fills out from a sequence of two or three strings. None or an empty sequence leaves it empty,
// which means no client certificate; one item or four raise.
void ReadCert(PPyObject obj, TClientCert& out) {
  if (!obj || obj == Py().Py_None) return;
  TStringArray items = StringArrayFromPy(obj);
  struct Wipe {
    TStringArray& items;
    ~Wipe() {
      for (std::string& s : items)
        if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    }
  } wipe{items};
  // From here on the guard wipes the temporary strings on each way out, the throw below included.
  // It is declared after items and so runs while they still exist.
  if (items.empty()) return;
  if (items.size() != 2 && items.size() != 3)
    throw Exception("cert must be [certificate file, key file] or [certificate file, key file, password]");
  out.certificate = items[0];
  out.key = items[1];
  if (items.size() == 3) out.password.text = items[2];
}

// None -> "1"; a str as given; anything else "1" or "0" by its truth.
std::string VerifyCertText(PPyObject obj) {
  const TPythonApi& py = Py();
  if (!obj || obj == py.Py_None) return "1";
  if (PyIsExactType(obj, py.PyUnicode_Type)) return StringFromPy(obj);
  // Asking for the truth value can run Python code and fail. The result is then -1 with an error
  // pending, which must not be read as true.
  int truth = py.PyObject_IsTrue(obj);
  if (truth < 0) throw EPyErrorPending();
  return truth ? "1" : "0";
}

// What one zarnwget call shares with its progress bridge. A raising callable is
// never thrown through the transfer: its text is kept and the transfer stopped.
struct TProgressContext {
  PPyObject callable = nullptr;  // borrowed: the call's argument outlives the call
  // Atomic because the transfer reads it without the GIL, while PrintHook sets it with the GIL
  // held.
  std::atomic<bool> stop{false};
  std::string errorText;         // written under the GIL before stop is set
  // Time of the last report, with -1 for none so far. This field and sentLast change before
  // PrintHook takes the GIL, so one context may serve only one transfer at a time; the two
  // attempts in ZarnWgetFn run one after the other.
  int64_t lastMs = -1;
  bool sentLast = false;
};

// The default notification, stopped too once the script's callable raised.
class TStoppableNotification : public IProgressNotification {
 public:
  // Keeps ctx by reference, so the context must outlive the notification. ZarnWgetFn declares the
  // context first, which destroys it last. The inner notification may be null, and each method
  // allows for that.
  TStoppableNotification(std::shared_ptr<IProgressNotification> inner, const TProgressContext& ctx)
      : inner_(std::move(inner)), ctx_(ctx) {}
  std::shared_ptr<IProgressNotification> NewStep(const std::string& title, const std::string& message,
                                                 int64_t maximum) override {
    return inner_ ? inner_->NewStep(title, message, maximum) : nullptr;
  }
  // This is how a raising callable ends the transfer: PrintHook sets stop, and the transfer sees a
  // cancelled notification the next time it asks.
  bool GetCanceled() const override { return ctx_.stop.load() || (inner_ && inner_->GetCanceled()); }
  void SetCanceled(bool value) override {
    if (inner_) inner_->SetCanceled(value);
  }
  void UpdateProgress(int64_t position, int64_t maximum) override {
    if (inner_) inner_->UpdateProgress(position, maximum);
  }
  void Progress(const std::string& message, int64_t position, int64_t maximum) override {
    if (inner_) inner_->Progress(message, position, maximum);
  }
  void Finish() override {
    if (inner_) inner_->Finish();
  }

 private:
  std::shared_ptr<IProgressNotification> inner_;
  const TProgressContext& ctx_;
};

// Takes the pending Python error away and returns its message; the GIL must be held. Fetching
// clears the error, and normalizing makes value a real exception object, so that its str is the
// message.
std::string PendingErrorText() {
  const TPythonApi& py = Py();
  PPyObject type = nullptr, value = nullptr, tb = nullptr;
  py.PyErr_Fetch(&type, &value, &tb);
  py.PyErr_NormalizeException(&type, &value, &tb);
  PyRef t(type), v(value), b(tb);
  std::string text;
  if (v) {
    PyRef str(py.PyObject_Str(v.get()));
    if (str) text = PyStrToUtf8Lossy(str.get());
    else py.PyErr_Clear();
  }
  // An exception raised without a message, such as ValueError(), gives an empty text, so the
  // type's text is used.
  return text.empty() && t ? PyStrOf(t.get()) : text;
}

// The progress bridge: the first call, then at most one each 100 ms, and the last.
void PrintHook(const std::string& url, void* context, int64_t received, int64_t total, int64_t speed) {
  auto* ctx = static_cast<TProgressContext*>(context);
  // Called for every piece received: the text is built only when it is logged.
  if (MainLogFamily().Enabled(sllDebug))
    SynLog(sllDebug, FormatStr("PrintHook(received=%, total=%, speed=%: url=%, progress_callback=%", received, total,
                               speed, LoggedUrl(url), ctx && ctx->callable ? "set" : "none"));
  // The check for finalizing comes before the GIL is taken, since a thread that asks for it while
  // the interpreter shuts down may hang or be ended. After a failure the callable is not called
  // again.
  if (!ctx || !ctx->callable || ctx->stop.load() || PythonFinalizing()) return;
  const int64_t now = platform::CurrentClock().MonotonicMs();
  // With an unknown total of 0 or less no call counts as the last one.
  const bool last = total > 0 && received >= total;
  // With calls at 0, 50 and 120 ms, the first and third are passed on. If the transfer then
  // completes at 130 ms, that report goes out in spite of the limit; sentLast stops a repeat at
  // 140 ms.
  if (ctx->lastMs >= 0 && now - ctx->lastMs < 100 && !(last && !ctx->sentLast)) return;
  ctx->lastMs = now;
  if (last) ctx->sentLast = true;
  // The transfer runs with the GIL released, so it is taken again here, and only for calls that
  // really reach Python.
  TPyGILState gil;
  const TPythonApi& py = Py();
  PyRef args(py.PyTuple_New(4));
  if (args) {
    py.PyTuple_SetItem(args.get(), 0, py.PyLong_FromLongLong(received));
    py.PyTuple_SetItem(args.get(), 1, py.PyLong_FromLongLong(total));
    py.PyTuple_SetItem(args.get(), 2, py.PyLong_FromLongLong(speed));
    py.PyTuple_SetItem(args.get(), 3, PyStrFromUtf8(url));
  }
  // The callable gets received, total, speed and url. Its return value is ignored, so raising is
  // its way to stop the download. Failing to build the tuple is treated like a raise.
  PyRef result(args ? py.PyObject_Call(ctx->callable, args.get(), nullptr) : nullptr);
  if (!result) {
    // The text is stored before stop, because other code reads errorText once it has seen stop
    // set.
    ctx->errorText = PendingErrorText();
    ctx->stop.store(true);
  }
}

// ---- The audit bridge; its state changes only under the GIL.

struct TAuditState {
  PPyObject callable = nullptr;      // one reference held
  TZarnWgetAuditSlot::Ptr previous;  // the tool's own callback, never the bridge
  // Made once and then kept, even after the callback is removed, because the code recognizes the
  // bridge by comparing this pointer.
  TZarnWgetAuditSlot::Ptr bridge;
};

TAuditState& Audit() {
  static auto* state = new TAuditState;  // download threads may outlive every end-of-run step
  return *state;
}

// Stands in the tool's audit slot while a Python callback is set. It calls the Python callable
// first and then the callback that was there before, so the tool's own audit goes on.
void WgetAuditHook(const std::string& sourceType, const std::string& source, const std::string& url,
                   int64_t totalDownloaded, int64_t startTime, int64_t endTime) {
  TZarnWgetAuditSlot::Ptr previous;
  if (!PythonFinalizing()) {
    TPyGILState gil;
    const TPythonApi& py = Py();
    TAuditState& state = Audit();
    previous = state.previous;
    if (PPyObject callable = state.callable) {
      // The callable may replace or remove itself through set_wget_audit_callback, which drops the
      // reference in the state. This extra one keeps it alive until the call returns.
      PyRef held = PyRef::Borrow(callable);
      PyRef args(py.PyTuple_New(6));
      if (args) {
        py.PyTuple_SetItem(args.get(), 0, PyStrFromUtf8(sourceType));
        py.PyTuple_SetItem(args.get(), 1, PyStrFromUtf8(source));
        py.PyTuple_SetItem(args.get(), 2, PyStrFromUtf8(url));
        py.PyTuple_SetItem(args.get(), 3, py.PyLong_FromLongLong(totalDownloaded));
        py.PyTuple_SetItem(args.get(), 4, py.PyLong_FromLongLong(startTime));
        py.PyTuple_SetItem(args.get(), 5, py.PyLong_FromLongLong(endTime));
      }
      PyRef result(args ? py.PyObject_Call(held.get(), args.get(), nullptr) : nullptr);
      // An error in the callback is printed and dropped, so auditing does not make a download
      // fail.
      if (!result) py.PyErr_PrintEx(0);
    }
  } else {
    previous = Audit().previous;  // once finalising has begun the bridge only chains
  }
  // Runs after the GIL has been given back, so a slow callback here does not hold up Python
  // threads. The comparison with the bridge prevents endless recursion.
  if (previous && previous != Audit().bridge) (*previous)(sourceType, source, url, totalDownloaded, startTime, endTime);
}

// Builds the dictionary for the stats list. Without a peer cache process the source is "Direct"
// and the keys interface and steps are absent, so readers must not count on them.
PPyObject StatsRow(const std::shared_ptr<TZarnMGetProcess>& mget, const std::vector<std::string>& steps,
                   const std::string& url, const std::string& target, int64_t totalTime) {
  Json row = Json::object();
  if (mget) {
    auto pc = mget->PeerCache();
    row["interface"] = pc ? pc->InterfaceName() : std::string();
    Json names = Json::array();
    for (const std::string& s : OrderedSteps(steps)) names.push_back(s);
    row["steps"] = names;
    row["source"] = SourceOfSteps(steps);
  } else {
    row["source"] = "Direct";
  }
  row["url"] = url;
  platform::FileStatus st;
  // The size is read from the disk after the download. It is -1 when there is no target name or
  // the file cannot be examined, which differs from 0 for an empty file.
  row["size"] = !target.empty() && platform::GetFileStatus(target, st) ? static_cast<int64_t>(st.size) : -1;
  row["total_time"] = totalTime;
  return Checked(DocVariantToPyObject(row, true));
}

}  // namespace

// Downloads url and returns the path, or None if ZarnWget reports failure. With
// try_local_peercache and a hash it first asks the local peer cache, and falls back to the
// ordinary download if that gives no file. Native copies of the arguments are made first, because
// both transfers run without the GIL.
PPyObject ZarnWgetFn(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"url",          "target",         "http_proxy",        "connect_timeout",
                                   "download_timeout", "verify_cert", "cert",              "resume",
                                   "hashhexa",     "cache_dir",      "limit_bandwidth",   "use_peer_cache",
                                   "progress_callback", "stats",     "bearer_token",      "try_local_peercache",
                                   nullptr};
  SynLog(sllDebug, "pylicences.zarnwget()");
  const char* url = nullptr;
  const char* target = "";
  const char* proxy = nullptr;
  int connectTimeout = -1, downloadTimeout = -1, resume = 1, limitBandwidth = 0, usePeerCache = 1, tryLocal = 0;
  PPyObject verifyCert = nullptr, cert = nullptr, progress = nullptr, stats = nullptr;
  const char* hash = "";
  const char* cacheDir = nullptr;
  const char* bearer = nullptr;
  // The format letters, the keyword list and the output pointers must stay in the same order. The
  // "p" letters write an int, so those flags cannot become bool.
  PyParseArgs(args, kwargs, "s|sziiOOpszipOOzp:zarnwget", kw, &url, &target, &proxy, &connectTimeout,
              &downloadTimeout, &verifyCert, &cert, &resume, &hash, &cacheDir, &limitBandwidth, &usePeerCache,
              &progress, &stats, &bearer, &tryLocal);
  TClientCert client;
  ReadCert(cert, client);
  const std::string verify = VerifyCertText(verifyCert);
  // The value is in milliseconds: 5 means 5 ms, and the default of -1 or any value below 1 gives
  // 60000.
  const int64_t timeoutMs = connectTimeout < 1 ? 60000 : connectTimeout;
  // Held to the end of the call: freeing the global process never pulls it away.
  std::shared_ptr<TZarnMGetProcess> mget = usePeerCache || tryLocal ? CurrentMGetProcess() : nullptr;
  TProgressContext progressContext;
  // Something that cannot be called is ignored, not refused, and the download then runs without
  // progress reports.
  if (progress && progress != Py().Py_None && Py().PyCallable_Check(progress)) progressContext.callable = progress;
  auto notification = std::make_shared<TStoppableNotification>(DefaultProgressNotification(), progressContext);
  const std::string sUrl = url, sHash = hash ? hash : "", sProxy = proxy ? proxy : "";
  const std::string sBearer = bearer ? bearer : "";
  std::string final = target ? target : "";
  // Returning false says that there is no password. The lambda refers to client, so it may be used
  // only while this call lasts.
  auto passwordCallback = [&client](const std::string&, std::string& password) {
    if (client.password.text.empty()) return false;
    password = client.password.text;
    return true;
  };
  const int64_t start = NowUnix();
  std::vector<std::string> steps;
  bool ok = false, done = false;

  // The hash is required because it is what the local answer is checked against; without one the
  // request goes straight to the ordinary download.
  if (tryLocal && mget && !sHash.empty()) {
    try {
      std::optional<Json> local = mget->LocalRequest(
          TLocalPeerCacheRequest{sUrl, sHash, verify, client.certificate, client.key, sProxy, sBearer});
      if (local) {
        // The bearer token of the answer is a secret: only the local URL is logged.
        SynLog(sllDebug, FormatStr("local peer cache args: %", local->value("direct_uri", "")));
        const std::string header = local->value("direct_bearer", "");
        TZarnWgetOptions o;
        o.ExpectedHash = sHash;
        o.TimeoutMs = timeoutMs;
        o.OnPrint = PrintHook;
        o.PrintContext = &progressContext;
        o.Notification = notification;
        // Drops the first 22 characters and keeps the rest as the token: a text of 30 characters
        // leaves 8, and one of 22 or fewer leaves an empty token.
        o.BearerToken = header.size() > 22 ? header.substr(22) : "";
        // A copy, so final changes only after the local download has succeeded, and the fallback
        // starts from the name the caller gave.
        std::string localTarget = final;
        {
          // Gives up the GIL for this block and takes it back at the closing brace, also when
          // ZarnWget throws. Python objects must not be touched in here, except through PrintHook,
          // which takes the GIL itself.
          TPyAllowThreads released;
          SynLog(sllDebug, "Local wget");
          ok = ZarnWget(local->value("direct_uri", ""), localTarget, o);
          SynLog(sllDebug, FormatStr("Local wget result: %", ok));
        }
        if (ok) {
          final = localTarget;
          done = true;
        }
      }
    } catch (const EPyErrorPending&) {
      // A Python error is already set and has to reach the caller. Going on to the ordinary
      // download with it pending would confuse later Python calls.
      throw;
    } catch (const std::exception& e) {
      // Other failures of the local cache are only logged; done stays false, so the ordinary
      // download follows.
      SynLog(sllWarning, FormatStr("Unable to get local peer file %: %", LoggedUrl(sUrl), e.what()));
    }
    // If the progress callable raised, the whole call ends here. Otherwise the ordinary download
    // would start although the script had asked to stop.
    if (progressContext.stop.load()) throw Exception(progressContext.errorText);
  }

  if (!done) {
    TZarnWgetOptions o;
    o.ExpectedHash = sHash;
    o.Proxy = sProxy;
    o.VerifyCert = verify;
    o.ClientCertificatePath = client.certificate;
    o.ClientPrivateKeyPath = client.key;
    o.OnGetPrivateKeyPassword = passwordCallback;
    o.TimeoutMs = timeoutMs;
    // A plain pointer; the shared mget above keeps the process alive during the transfer.
    o.MGet = mget.get();
    o.Steps = &steps;
    // Always set, even without a callable: the cache side would print its steps on stdout.
    o.OnPrint = PrintHook;
    o.PrintContext = &progressContext;
    o.Notification = notification;
    o.BearerToken = sBearer;
    // A limit of 0 or below is passed on as 0.
    o.BandwidthMiBPerSecond = limitBandwidth > 0 ? limitBandwidth : 0;
    SynLog(sllDebug, FormatStr("zarnwget(%, %)", LoggedUrl(sUrl), final));
    // The exception is kept and not thrown at once, so that the check of stop can come first once
    // the GIL is back.
    std::exception_ptr failure;
    {
      SynLog(sllDebug, "zarnwget PyEval_SaveThread()");
      TPyAllowThreads released;
      try {
        ok = ZarnWget(sUrl, final, o);
      } catch (...) {
        failure = std::current_exception();
      }
      SynLog(sllDebug, FormatStr("zarnwget result: %", ok));
    }
    SynLog(sllDebug, "zarnwget PyEval_RestoreThread done");
    // A transfer stopped by the callable may itself fail with an error about being cancelled.
    // Testing stop first makes the caller see the callable's message instead.
    if (progressContext.stop.load()) throw Exception(progressContext.errorText);
    if (failure) std::rethrow_exception(failure);
  }
  PyRef result(ok ? Str(final) : None());
  // A value that is not a list is ignored. A row is added for a download that returned false too,
  // but not for one that threw, since that leaves the function earlier.
  if (stats && PyHasTypeFlag(stats, Py_TPFLAGS_LIST_SUBCLASS)) {
    PyRef row(StatsRow(mget, steps, sUrl, final, NowUnix() - start));
    if (Py().PyList_Append(stats, row.get()) < 0) throw EPyErrorPending();
  }
  return result.release();
}

// Installs, replaces or removes the Python audit callback. With the tool's callback T in the slot,
// setting A remembers T and installs the bridge; setting B changes only the callable; None puts T
// back. A second None does nothing.
PPyObject SetWgetAuditCallback(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"callback", nullptr};
  PPyObject callback = nullptr;
  PyParseArgs(args, kwargs, "O:set_wget_audit_callback", kw, &callback);
  TAuditState& state = Audit();
  if (callback == Py().Py_None) {
    if (state.callable) {
      Py().Py_DecRef(state.callable);
      state.callable = nullptr;
      ZarnWgetAuditCallback.Exchange(state.previous);
      state.previous = nullptr;
    }
    return None();
  }
  if (!Py().PyCallable_Check(callback)) throw Exception("callback must be a callable or None");
  // Setting the same callable again changes nothing, so the reference count stays at one held by
  // the state.
  if (callback == state.callable) return None();
  if (!state.bridge) state.bridge = std::make_shared<const TZarnWgetAuditCallback>(WgetAuditHook);
  TZarnWgetAuditSlot::Ptr current = ZarnWgetAuditCallback.Load();
  // Remembering the bridge as "previous" would lose the tool's own callback.
  if (current != state.bridge) state.previous = current;
  Py().Py_IncRef(callback);
  if (state.callable) Py().Py_DecRef(state.callable);
  state.callable = callback;
  // The slot is switched last, so the bridge finds the callable and the previous callback already
  // in place on its first call.
  ZarnWgetAuditCallback.Exchange(state.bridge);
  return None();
}

// Asks the local peer cache how to fetch a file and returns its answer as a Python object, or None
// when there is none. It does not download anything itself.
PPyObject LocalPeercacheArgs(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"url",      "hash",       "ca_certificate_file", "certificate_file",
                                   "private_key_file", "ignore_certificate_errors", "http_proxy", "bearer_token",
                                   nullptr};
  const char* url = nullptr;
  const char* hash = nullptr;
  PPyObject ca = nullptr;
  const char* certificate = nullptr;
  const char* key = nullptr;
  int ignoreErrors = 0;
  const char* proxy = nullptr;
  const char* bearer = nullptr;
  PyParseArgs(args, kwargs, "ss|Ozzpzz:localpeercache_args", kw, &url, &hash, &ca, &certificate, &key,
              &ignoreErrors, &proxy, &bearer);
  const TPythonApi& py = Py();
  // The verify_cert text of the HTTP layer: "0" skips the check, a file name checks against it.
  std::string verify;
  // A bool or a str in ca_certificate_file decides alone, and ignore_certificate_errors is then
  // not looked at. True gives the system bundle and False gives "0".
  if (ca && ca != py.Py_None && py.PyObject_IsInstance(ca, py.PyBool_Type) == 1) {
    verify = ca == py.Py_True ? GetSystemCABundlePath(false) : "0";
  } else if (ca && ca != py.Py_None && PyHasTypeFlag(ca, Py_TPFLAGS_UNICODE_SUBCLASS)) {
    std::string text = StringFromPy(ca);
    // The lower-case copy is used for the comparisons alone: "FALSE" gives "0", while a file name
    // is passed on with its own capitals.
    std::string lower = text;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes of UTF-8 text can be.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "0" || lower == "false") verify = "0";
    else if (lower.empty() || lower == "1" || lower == "true") verify = GetSystemCABundlePath(false);
    else verify = text;
  } else {
    // Reached for None, for an omitted argument and for other types, such as the number 0; the
    // flag then decides.
    verify = ignoreErrors ? "0" : GetSystemCABundlePath(false);
  }
  TLocalPeerCacheRequest r{url, hash, verify, certificate ? certificate : "", key ? key : "", proxy ? proxy : "",
                           bearer ? bearer : ""};
  std::optional<Json> answer = PeerCacheLocalArgs(r);
  if (!answer) return None();
  return Checked(DocVariantToPyObject(*answer, true));
}

PPyObject PeercacheInit(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"host_uuid", "inifilename", "secret", "interface_name", nullptr};
  const char* uuid = nullptr;
  const char* ini = nullptr;
  const char* secret = nullptr;
  const char* interfaceName = nullptr;
  PyParseArgs(args, kwargs, "ss|zz:peercache_init", kw, &uuid, &ini, &secret, &interfaceName);
  TZarnSettings settings;
  // The file is read first so that the arguments below can replace its values. None keeps what the
  // file says, while an empty string counts as given and replaces it.
  settings.LoadFromIniFile(ini, "global");
  if (secret) settings.PeercacheSecret = secret;
  if (interfaceName) settings.GetPeerCacheSettings().InterfaceName = interfaceName;
  bool ok = InitPeerCache(uuid, settings.GetPeerCacheSettings(), settings.PeercacheSecret, "");
  // Has to come after InitPeerCache, which still reads this secret.
  if (!settings.PeercacheSecret.empty()) OPENSSL_cleanse(settings.PeercacheSecret.data(), settings.PeercacheSecret.size());
  return Bool(ok);
}

PPyObject PeercacheStart(PPyObject, PPyObject, PPyObject) {
  bool ok = false;
  {
    // Starting binds and resolves the interface: other threads run meanwhile.
    TPyAllowThreads released;
    ok = PeerCacheStart();
  }
  return Bool(ok);
}

PPyObject PeercacheStatus(PPyObject, PPyObject, PPyObject) {
  std::optional<Json> status = PeerCacheStatus();
  if (!status) return None();
  return Checked(DocVariantToPyObject(*status, true));
}

// Passes the secret on as lower-case hexadecimal text, two digits per byte: "Az" becomes "417a".
PPyObject PeercacheSetSecret(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"secret", nullptr};
  const char* secret = nullptr;
  PyParseArgs(args, kwargs, "s:peercache_set_secret", kw, &secret);
  const std::string plain = secret;
  if (plain.empty()) throw Exception("secret can not be empty");
  TWipedText hexa;
  static const char kHex[] = "0123456789abcdef";
  // Read as unsigned char so that bytes above 7f give a shift result of 8 to 15; a signed char
  // could give a negative index into the digits.
  for (unsigned char c : plain) {
    hexa.text.push_back(kHex[c >> 4]);
    hexa.text.push_back(kHex[c & 15]);
  }
  std::optional<bool> running;
  {
    TPyAllowThreads released;
    running = PeerCacheSetSecret(hexa.text);
  }
  // Three results: True or False as PeerCacheSetSecret reports, and None when it gives no value.
  return running ? Bool(*running) : None();
}

PPyObject PeercacheFree(PPyObject, PPyObject, PPyObject) { return Bool(FreePeerCache()); }

PPyObject InterfacesCacheFlush(PPyObject, PPyObject, PPyObject) {
  platform::FlushNetInterfacesCache();
  return None();
}

}  // namespace zarn::zl
