// The download-and-install run: scan, download the selected updates, install MSU
// packages with DISM and the rest with the agent's installer, and keep the status
// parameters current. No exception leaves the run.
#include "windowsupdate/uzarnwua.h"

#include <filesystem>

#include "core/host_utils.h"
#include "core/names_dates.h"
#include "core/run_process.h"
#include "core/zarncommon.h"
#include "core/zarnutils.h"
#include "packages/uZarnRepo.h"
#include "platform/clock.h"

namespace zarn {

namespace {

namespace fs = std::filesystem;

// Scans, picks the wanted updates, downloads each one and installs it either with DISM or through
// the agent's installer, then records the outcome. GetUpdatesToInstall depends on the hidden flags
// the scan has just set, so the scan comes first. An update takes one of two paths: an MSU file
// matching its KB goes to DISM at once, the rest gather in forInstaller for one installer call
// afterwards. statusText, errorText and missingFiles collect failures along the way, and the final
// status is chosen from them at the end.
bool IsDismSuccess(uint32_t code) { return code == 0 || code == 3010 || code == 0x00240006 || code == 0x80240017; }

// Codes outside 0 to 5 come back as digits, so 7 gives "7".
std::string ResultText(int code) {
  static const char* const texts[] = {"Not Started", "In Progress", "Succeeded", "Succeeded With Errors", "Failed",
                                      "Aborted"};
  return code >= 0 && code <= 5 ? texts[code] : std::to_string(code);
}

std::string Lower(std::string s) {
  // tolower is undefined for negative values, hence the cast to unsigned char first.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string UtcNowIso() {
  return DateTimeToIsoStr(UnixToDateTime(static_cast<double>(platform::CurrentClock().UnixMs()) / 1000.0));
}

}  // namespace

// Returns each selected update once, in search order; an empty id list selects every visible
// update not yet installed.
std::vector<platform::IUpdatePtr> TZarnWUA::GetUpdatesToInstall(const TStringArray& updateIds) {
  std::vector<platform::IUpdatePtr> out;
  std::vector<std::string> keys;
  for (const auto& update : SearchUpdates()) {
    const platform::WuaUpdateData& u = update->Data();
    if (update->IsHidden()) continue;
    // The requested id must begin with the UpdateID, so "abc_201" selects the update "abc"
    // whatever its revision.
    if (!updateIds.empty() && !std::any_of(updateIds.begin(), updateIds.end(), [&](const std::string& id) {
          return id.rfind(u.UpdateID, 0) == 0;
        }))
      continue;
    if (update->IsInstalled()) continue;
    std::string key = UpdateKey(u);
    // Two search results with one key would be downloaded and installed twice; the first is kept
    // and the other only logged.
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
      ZarnwuaLog().Log(sllError, FormatStr("duplicated update % % ", u.UpdateID, u.Description));
      continue;
    }
    keys.push_back(key);
    out.push_back(update);
  }
  return out;
}

void TZarnWUA::DownloadInstallUpdates(bool force, const TStringArray& updateIds, bool downloadOnly,
                                      TStringArray& result) {
  result.clear();
  const std::string action = downloadOnly ? "download" : "install";
  if (!updateIds.empty())
    WuaStepFmt(sllInfo, "Start of Windows updates % for: %", action, Json(updateIds).dump());
  else
    WuaStepFmt(sllInfo, "Start of % for all pending Windows updates", action);
  if (enabled_) {
    WuaStep("Scanning with params: \r\n" + GetParams().AsJson().dump());
    WuaStep("Scanning with windows updates rules: \r\n" + GetRules().AsJson().dump());
  } else {
    WuaStep("Zarnwua not enabled, scanning with current system rules.");
  }
  try {
    ScanUpdatesStatus(false);
    // Read after the scan and before the next line overwrites it: this is the scan's own verdict,
    // put back when the run has nothing else to report.
    std::string storedStatus = GetStatusText("zarnwua.status");
    SetStatusParam("zarnwua.status", action == "download" ? "DOWNLOAD" : "INSTALL");
    NotifyServerStatus(false);

    std::string statusText, errorText;
    bool missingFiles = false;
    std::vector<platform::IUpdatePtr> installed, forInstaller;
    for (const auto& update : GetUpdatesToInstall(updateIds)) {
      const platform::WuaUpdateData& u = update->Data();
      std::string key = UpdateKey(u);
      if (std::find(result.begin(), result.end(), key) != result.end()) continue;
      WuaStepFmt(sllInfo, "- Get downloads for update %", key);
      WuaCall([&] { update->AcceptEula(); });
      TDownloadResult files = DownloadUpdate(update);
      // One missing file takes the update out of this run, while the remaining updates still go
      // ahead.
      if (!files.failed.empty()) {
        std::string joined;
        for (const auto& f : files.failed) joined += std::string(joined.empty() ? "" : "\r\n") + UrlForDisplay(f);
        WuaStepFmt(sllError, "  ERROR % Missing files for update % : %", files.failed.size(), key, joined);
        missingFiles = true;
        continue;
      }
      // The result lists what was fully downloaded; a later install failure does not take the key
      // out.
      result.push_back(key);
      if (downloadOnly) continue;
      std::string msu;
      // DISM is considered only with use_downloader off and a KB number to look for, and just the
      // first KB number counts.
      if (!GetParams().use_downloader && !u.KBArticleIDs.empty()) {
        std::string kb = Lower(u.KBArticleIDs[0]);
        for (const auto& f : files.downloaded) {
          std::string name = Lower(fs::path(f).filename().string());
          // With KB 5001330, "Windows10.0-KB5001330-x64.msu" matches after lower-casing. The size
          // test keeps the suffix position from going below zero.
          if (name.size() > 4 && name.compare(name.size() - 4, 4, ".msu") == 0 && name.find(kb) != std::string::npos) {
            msu = f;
            break;
          }
        }
      }
      if (msu.empty()) {
        forInstaller.push_back(update);
        continue;
      }
      ZarnwuaLog().Log(sllInfo, FormatStr("update % has % MSU file.", key, msu));
      try {
        // Quotes keep paths with blanks as single arguments, and /NoRestart leaves the reboot to
        // the status logic below.
        std::string command = "\"" + JoinPath({GetSystemDir(), "dism.exe"}) +
                              "\" /Online /Quiet /NoRestart /Add-Package /PackagePath:\"" + msu + "\"";
        WuaStepFmt(sllInfo, "Run dism command: %", command);
        TRunProcessOptions options;
        options.timeoutMs = INT64_MAX;  // DISM servicing is never cut short
        std::string output;
        uint32_t code = RunProcessExitCode(command, output, {}, options);
        if (IsDismSuccess(code)) {
          std::string last;
          // Downloads are deleted only after success. The error_code form of remove does not
          // throw, so a file that cannot be deleted does not turn the install into a failure.
          for (const auto& f : files.downloaded) {
            std::error_code ec;
            fs::remove(f, ec);
            last = f;
          }
          WuaStepFmt(sllInfo, "MSU KbFile installed % with code %", last, code);
          installed.push_back(update);
        } else {
          errorText = FormatStr("Failed to install MSU KB %, return code: % %", msu, code, WUErrorCodeToText(code));
          WuaStep(errorText, sllError);
          statusText = "ERROR";
        }
      } catch (const std::exception& e) {
        errorText = FormatStr("Failed to % MSU KB for update %, error: %", action, key, e.what());
        WuaStep(errorText, sllError);
        statusText = "ERROR";
      }
    }

    if (downloadOnly) {
      SetStatusParam("zarnwua.status", storedStatus);
    } else {
      bool rebootNeeded = false;
      int64_t startMs = platform::CurrentClock().UnixMs();
      if (!forInstaller.empty()) {
        platform::IUpdateInstallerPtr installer = WuaCall([&] { return GetUpdateSession()->CreateUpdateInstaller(); });
        installer->Updates = forInstaller;
        // Checked before the installer starts; the exception reaches the handler below, which
        // stores ERROR and this text.
        if (WuaCall([&] { return installer->RebootRequiredBeforeInstallation(); }))
          throw EWUARebootNeeded("Reboot is needed before installing Windows updates");
        installer->AllowSourcePrompts = false;
        installer->IsForced = force;
        // The installer's count, not the result list, which also holds the MSU updates.
        const int64_t count = static_cast<int64_t>(forInstaller.size());
        WuaStepFmt(sllInfo, "Launching the install of % updates", count);
        platform::WuaInstallationResult outcome;
        if (OnInstallProgress) {
          // Runs on the agent's thread: only WuaStep and RequestAbort happen there.
          TInstallProgress progressEvent = OnInstallProgress;
          platform::IInstallationJobPtr job = WuaCall([&] {
            return installer->BeginInstall([this, count, progressEvent](platform::IInstallationJob& j,
                                                                         const platform::WuaInstallProgress& p) {
              // The event gets the zero-based index while the log line shows it plus one; a true
              // result asks the agent to stop.
              if (progressEvent(p.CurrentUpdateIndex, count, p.CurrentUpdatePercentComplete, p.PercentComplete)) {
                ZarnwuaLog().Log(sllWarning, "Cancel Windows updates install requested");
                j.RequestAbort();
              }
              WuaStepFmt(sllInfo, "Installing update % / % %% completed", p.CurrentUpdateIndex + 1, count,
                         p.PercentComplete);
            });
          });
          WuaStep("Waiting for install to complete");
          try {
            while (!WuaCall([&] { return job->IsCompleted(); })) platform::CurrentClock().SleepMs(1000);
            WuaStep("Done installing the updates");
          } catch (...) {
            // The job has to be ended even when the wait fails; then the first exception goes on
            // to the outer handler.
            job->CleanUp();
            outcome = WuaCall([&] { return installer->EndInstall(job); });
            throw;
          }
          job->CleanUp();
          outcome = WuaCall([&] { return installer->EndInstall(job); });
        } else {
          outcome = WuaCall([&] { return installer->Install(); });
        }
        WuaStepFmt(sllInfo, "Install result: %", ResultText(outcome.ResultCode));
        // Results are matched to updates by position, so both lengths bound the loop.
        for (size_t i = 0; i < forInstaller.size() && i < outcome.Updates.size(); ++i) {
          const auto& r = outcome.Updates[i];
          if (r.ResultCode == 1) rebootNeeded = true;
          // Codes 1 to 3, In Progress through Succeeded With Errors, count as installed; 0, 4 and
          // 5 do not.
          if (r.ResultCode >= 1 && r.ResultCode <= 3) installed.push_back(forInstaller[i]);
          const platform::WuaUpdateData& u = forInstaller[i]->Data();
          // The format text already holds "0x", so substr(2) cuts it from the hex text:
          // "0x80240017" is passed as "80240017".
          WuaStepFmt(sllInfo, " - % %: % (%) HResult:0x%", UpdateKey(u), u.Description, ResultText(r.ResultCode),
                     r.ResultCode, WuaHex(static_cast<uint32_t>(r.HResult)).substr(2));
        }
        WuaStepFmt(sllInfo, "Reboot required: %", outcome.RebootRequired);
        // A failed or aborted run keeps the record of the last success.
        if (outcome.ResultCode == 2 || outcome.ResultCode == 3) SaveLastInstallResult(0);
        SetStatusParam("zarnwua.last_install_reboot_required", outcome.RebootRequired ? "-1" : "0");
        std::string hex = WuaHex(static_cast<uint32_t>(outcome.HResult));
        SetStatusParam("zarnwua.last_install_result", ResultText(outcome.ResultCode) + " " + hex);
        // Succeeded With Errors also ends as ERROR here, although its updates can count as
        // installed above.
        if (outcome.ResultCode >= 3 && outcome.ResultCode <= 5) {
          statusText = "ERROR";
          errorText = ResultText(outcome.ResultCode) + " " + hex + " " + WUErrorCodeToText(outcome.HResult);
        } else if (statusText.empty()) {
          statusText = "OK";
        }
      }
      // Written first as the fallback; the choice at the end replaces it when there is something
      // to report.
      SetStatusParam("zarnwua.status", storedStatus);
      SetStatusParam("zarnwua.error_msg", errorText);
      TStringArray batch;
      for (const auto& u : installed) batch.push_back(UpdateKey(u->Data()));
      SetStatusParam("zarnwua.last_install_batch", Json(batch));
      SetStatusParam("zarnwua.last_install_date", UtcNowIso());
      WuaStepFmt(sllInfo, "Count of Updates to Install: %", forInstaller.size());
      WuaStepFmt(sllInfo, "Count of actually installed Updates : %", installed.size());
      if (!installed.empty()) {
        SetStatusParam("zarnwua.last_install_duration", (platform::CurrentClock().UnixMs() - startMs) / 1000);
        // The rescan writes its own zarnwua.status, so it has to come before the final choice
        // below.
        ScanUpdatesStatus(false);
      }
      if (rebootNeeded || RebootPending()) {
        rebootNeeded = true;
        SetStatusParam("zarnwua.last_need_reboot_bootup_time", BootupTimeUtc());
      }
      // Precedence: missing files, then a needed reboot, then the collected status. A DISM failure
      // plus a pending reboot ends as PENDING_REBOOT, with error_msg still holding the failure.
      if (missingFiles)
        SetStatusParam("zarnwua.status", "ERROR");
      else if (rebootNeeded)
        SetStatusParam("zarnwua.status", "PENDING_REBOOT");
      else if (!statusText.empty())
        SetStatusParam("zarnwua.status", statusText);
    }
  } catch (const EZarnDiskSpaceError&) {
    SetStatusParam("zarnwua.status", "DISK_SPACE_ERROR");
    SetStatusParam("zarnwua.error_msg", "Not enough free disk space");
    WuaStep("Disk Space error", sllError);
  } catch (const std::exception& e) {
    std::string text = WuaExceptionText(e);
    SetStatusParam("zarnwua.status", "ERROR");
    SetStatusParam("zarnwua.error_msg", text);
    WuaStepFmt(sllError, "ERROR % update: %", action, text);
  }
  // Reached after success and after a handled failure alike, so the server is told of the final
  // status.
  NotifyServerStatus(false);
}

}  // namespace zarn
