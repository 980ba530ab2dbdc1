// The main window's side of the local service's feeds and of the package
// actions: the two poll threads, their handlers, the cards' requests.
#include <QApplication>
#include <QScrollBar>
#include <algorithm>

#include "core/format_str.h"
#include "core/json_utils.h"
#include "core/log_family.h"
#include "core/zarn_settings.h"
#include "selfservice/self_texts.h"
#include "selfservice/uVisZarnSelf.h"
#include "selfservice/uVisSettings.h"
#include "selfservice/uvistask.h"
#include "core/jyninifiles.h"
#include "core/zarncommon.h"
#include "core/zarnutils.h"

namespace zarn {

namespace {

// Carries the local service's answers into the window and the user's package requests out to the
// service. The poll threads hand their results to HandleServiceEvents and HandleServiceTasks,
// which pass them on to the shown cards, the task dialog and the package list. Both share
// serviceAvailable_, while LastEventId and LastTaskId separate new entries from those already
// dealt with. Requests from buttons and cards go through pool_, whose callbacks bring the answers
// back. Trap wraps the handlers and their single elements, so one bad entry is logged and the rest
// still gets through.
constexpr int64_t kDefaultTimeout = -1;

// The shown cards change controls without laying themselves out until the scope ends.
class TCardsLayoutHold {
 public:
  // Shares ownership of the set, so the destructor releases exactly the cards held here even if
  // ShownCards builds a new set meanwhile. The cards themselves are not owned by it.
  explicit TCardsLayoutHold(TVisZarnSelf::TShownCards cards) : cards_(std::move(cards)) {
    for (const auto& s : cards_->cards) s.card->HoldLayout(true);
  }
  ~TCardsLayoutHold() {
    for (const auto& s : cards_->cards) s.card->HoldLayout(false);
  }
  // A copy would release the hold a second time, while the first scope still needs it.
  TCardsLayoutHold(const TCardsLayoutHold&) = delete;
  TCardsLayoutHold& operator=(const TCardsLayoutHold&) = delete;

 private:
  TVisZarnSelf::TShownCards cards_;
};

}  // namespace

// Runs a step and turns whatever it throws into a log line, so the caller goes on with its next
// step. The caller does not learn that the step failed.
void TVisZarnSelf::Trap(const char* what, const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& e) {
    SynLog(sllError, FormatStr("zarnself: % failed: %", what, e.what()));
  } catch (...) {
    SynLog(sllError, FormatStr("zarnself: % failed", what));
  }
}

// May be called again, as after a later login: existing threads are kept, and just the suspended
// ones are started.
void TVisZarnSelf::StartFeeds() {
  // A function instead of a fixed string, so the token is read when it is called and a later login
  // needs no new threads.
  auto token = [this] { return dm_.GetToken(); };
  // The cast comes before the multiplication, so the product is computed in 64 bits; a setting of
  // 10 gives 10000.
  const int64_t poll = static_cast<int64_t>(ZarnSettings().ZarnservicePollTimeout) * 1000;
  if (!tasksThread_)
    tasksThread_ = std::make_unique<TPollZarnserviceThread>(
        "tasks_status.json", token, poll, kDefaultTimeout,
        [this](TPollZarnserviceThread& t) { OnServiceTasks(t); }, &dispatcher_);
  if (!eventsThread_)
    eventsThread_ = std::make_unique<TPollZarnserviceThread>(
        "events.json", token, poll, kDefaultTimeout,
        [this](TPollZarnserviceThread& t) { OnServiceEvents(t); }, &dispatcher_);
  // The callers fetch and show the list themselves.
  if (tasksThread_->Suspended()) tasksThread_->Start();
  if (eventsThread_->Suspended()) eventsThread_->Start();
}

// The threads' handlers capture this window, so the threads have to end before it does. Abort asks
// a thread to stop, WaitFor waits for that, and the object is destroyed afterwards.
void TVisZarnSelf::StopPollThreads() {
  // Points at the members themselves, so reset leaves them null and StartFeeds can create new
  // threads.
  for (auto* t : {&eventsThread_, &tasksThread_}) {
    if (!*t) continue;
    (*t)->Abort();
    (*t)->WaitFor();
    t->reset();
  }
}

// Emptying packagesList_ also prepares the way back: the handlers load the packages on
// reconnection when they find it empty.
void TVisZarnSelf::ServiceLost() {
  serviceAvailable_ = false;
  packagesList_.clear();
  filteredList_.clear();
  ShowPage(0);
  ShowStatusMessage(SelfText(st::ServiceNotRunning));
}

void TVisZarnSelf::OnServiceEvents(TPollZarnserviceThread& thread) {
  HandleServiceEvents(thread.Connected(), thread.LastResult());
}

// Tells three cases apart: an answer arrived, the service has just been lost, or it was already
// lost. A connected poll without an answer, while the service is available, changes nothing.
void TVisZarnSelf::HandleServiceEvents(bool connected, std::optional<Json> answer) {
  Trap("OnServiceEvents", [&] {
    if (!serviceAvailable_ && connected) {
      serviceAvailable_ = true;
      if (packagesList_.empty()) TriggerLoadPackages();
    }
    if (answer) {
      serviceAvailable_ = true;
      if (answer->is_array() && !answer->empty()) {
        if (visTask_) {
          // The dialog's rows come from the whole answer, before the id filter below, so they
          // include events that have already acted.
          auto rows = std::make_shared<Json>(Json::array());
          for (const Json& e : *answer) rows->push_back(EventRowOf(e));
          visTask_->SetEventRows(rows);
        }
        // Several events may change the same card; with the hold, the cards lay themselves out
        // once at the end of the answer.
        TCardsLayoutHold hold(ShownCards());
        // The dialog shows what the answer's last task event says, once.
        std::optional<std::pair<std::string, int>> running;
        for (const Json& element : *answer) {
          Trap("event", [&] {
            TFeedEvent ev;
            // Skips events that have already acted: with LastEventId at 41, event 41 is passed
            // over and 42 goes on.
            if (!ReadFeedEvent(element, ev) || ev.id <= LastEventId) return;
            if (ev.type == "PRINT") {
              if (visTask_ && ev.data) visTask_->AppendPrint(JsonText(*ev.data));
            } else if (ev.IsTaskEvent()) {
              DispatchEventToCards(ev);
              running.emplace(ev.task.runstatus, ev.task.progress);
              if (ev.type == "TASK_FINISH" && ev.task.hasTaskId) {
                const std::string& cls = ev.task.classname;
                if (cls == "ZarnPackageInstall" || cls == "ZarnPackageRemove") {
                  // Goes through the merging request, so a run of finished installs does not start
                  // one fetch for each.
                  RequestPackagesRefetch();
                } else if (cls == "ZarnUpdate" && ev.task.taskId > LastUpdateTaskId + 1) {
                  // Reached when the task id exceeds the last one by more than 1: after 7, a
                  // finish of task 8 does nothing, while task 9 is noted and reloads the list.
                  LastUpdateTaskId = ev.task.taskId;
                  ActUpdatePackagesListExecute();
                  GetPackages();
                }
              }
            }
            // Each event acts once, matched by a card or not.
            NoteEventId(ev.id);
          });
        }
        if (visTask_ && running) {
          visTask_->ShowRunning(running->first, running->second);
          visTask_->EndRunning();
        }
      }
    } else if (serviceAvailable_ && !connected) {
      ServiceLost();
    } else if (!serviceAvailable_) {
      // Reached when the service was already lost before this poll. The token is dropped and a new
      // one tried for; if one comes, the user label is refreshed and the packages are loaded,
      // unless the program is terminating.
      ServiceLost();
      dm_.ClearToken();
      if (!dm_.HasToken() && !dm_.TryGetToken().empty() && !ui_.Terminating()) {
        LabUser->setText(QString::fromStdString(SelfTextF(st::CurrentUser, dm_.GetCurrentUserName())));
        TriggerLoadPackages();
      }
    }
  });
  // Outside the Trap, so listeners hear of the handled answer even when a step failed.
  emit FeedHandled();
}

TVisZarnSelf::TShownCards TVisZarnSelf::ShownCards() {
  // The set is rebuilt when pageGeneration_ has moved on. Code that changes which cards are
  // visible must therefore change that number, or events go on reaching the old cards.
  if (shownCardsGeneration_ != pageGeneration_ || !shownCards_) {
    auto shown = std::make_shared<TShownCardSet>();
    for (auto& card : cards_)
      if (card->Widget()->isVisibleTo(FlowPackages))
        shown->cards.push_back({card.get(), PackageKeyOf(card->Package())});
    // The index is given pointers into shown->cards, so they are collected after the vector is
    // complete; a later push_back could move the keys. The vector must not change afterwards.
    std::vector<const TPackageKey*> keys;
    keys.reserve(shown->cards.size());
    for (const TShownCard& s : shown->cards) keys.push_back(&s.key);
    shown->index = TPackageKeyIndex(std::move(keys));
    shownCards_ = std::move(shown);
    shownCardsGeneration_ = pageGeneration_;
  }
  return shownCards_;
}


void TVisZarnSelf::DispatchEventToCards(const TFeedEvent& event) {
  // Each card's uuid was read once; only cards the event may name look further.
  if (event.task.hasTaskId) {
    // The local copy keeps the set and its index alive if a card's reaction makes ShownCards build
    // a new one during the loop.
    TShownCards shown = ShownCards();
    std::vector<uint32_t> matched;
    shown->index.Matching(event.task, matched);
    for (uint32_t i : matched) {
      IPackageCard* card = shown->cards[i].card;
      Trap("ApplyEvent", [&] { card->ApplyEvent(event); });
    }
  }
  // Independent of any task, so icons are reloaded even when no card matches. The separate id
  // keeps one event from reloading them twice.
  if (event.id > LastIconEventId && event.iconsDownloaded) {
    LastIconEventId = event.id;
    ReloadIcons();
  }
}

void TVisZarnSelf::OnServiceTasks(TPollZarnserviceThread& thread) {
  HandleServiceTasks(thread.Connected(), thread.LastResult());
}

// Unlike the events handler, this one does not act on a lost connection; it returns when there is
// no answer and leaves ServiceLost to the other feed.
void TVisZarnSelf::HandleServiceTasks(bool connected, std::optional<Json> answer) {
  Trap("OnServiceTasks", [&] {
    if (!serviceAvailable_ && connected) {
      serviceAvailable_ = true;
      if (packagesList_.empty()) TriggerLoadPackages();
    }
    if (!answer || !answer->is_object()) return;
    auto it = answer->find("tasks");
    if (it == answer->end()) return;
    Json& tasks = *it;
    // A "tasks" entry of another type counts as an empty list, so the starting id is still fixed
    // and an open dialog still gets its rows.
    if (!tasks.is_array()) tasks = Json::array();
    // The first answer, even an empty one, fixes the id below which tasks are history.
    if (!lastTaskIdFixed_) {
      lastTaskIdFixed_ = true;
      // If the first answer holds tasks 12 and 15, LastTaskId becomes 15 and tasks from 16 on
      // reach the cards. The separate flag is needed because an empty first answer leaves the id
      // unchanged.
      for (const Json& t : tasks) {
        TFeedTask ft;
        if (ReadFeedTask(t, ft) && ft.info.taskId > LastTaskId) LastTaskId = ft.info.taskId;
      }
    }
    // Rows only for an open dialog.
    std::shared_ptr<Json> rows = visTask_ ? std::make_shared<Json>(Json::array()) : nullptr;
    if (rows) rows->get_ref<Json::array_t&>().reserve(tasks.size());
    TCardsLayoutHold hold(ShownCards());
    for (Json& t : tasks) {
      Trap("task", [&] {
        TFeedTask ft;
        // This loop does not raise LastTaskId, so a new task passes again in later answers and its
        // card follows the changing status.
        if (!ReadFeedTask(t, ft) || ft.info.taskId <= LastTaskId) return;
        // The cards come first, because TakeTaskRow below uses up the task's JSON.
        DispatchTaskToCards(ft);
        // The answer is ours: the task becomes its row.
        if (rows) rows->push_back(TakeTaskRow(t, ft));
      });
    }
    if (visTask_ && rows) visTask_->SetTaskRows(rows);
  });
  emit FeedHandled();
}

void TVisZarnSelf::DispatchTaskToCards(const TFeedTask& task) {
  if (!task.info.hasTaskId) return;  // no card acts on it
  TShownCards shown = ShownCards();
  std::vector<uint32_t> matched;
  shown->index.Matching(task.info, matched);
  for (uint32_t i : matched) {
    IPackageCard* card = shown->cards[i].card;
    // Trapped card by card, so a failure in one does not keep the status from the other matches.
    Trap("ApplyTaskStatus", [&] { card->ApplyTaskStatus(task); });
  }
}

void TVisZarnSelf::RequestPackagesRefetch() {
  // One refetch in flight; the finishes meanwhile make exactly one more.
  if (refetchInFlight_) {
    // Three finishes during one fetch set this flag three times, yet OnPackagesLoaded starts a
    // single further fetch.
    refetchAgain_ = true;
    return;
  }
  refetchInFlight_ = true;
  pool_.Submit(PackagesPath("", CBShowAllVariants->isChecked()), "", dm_.GetToken(), this,
               [this](std::optional<Json> result) { OnPackagesLoaded(std::move(result)); });
}

void TVisZarnSelf::OnPackagesLoaded(std::optional<Json> result) {
  // Cleared before anything that can fail; left set, it would turn every later request into a mere
  // note in refetchAgain_.
  refetchInFlight_ = false;
  Trap("OnPackagesLoaded", [&] {
    // A failed fetch leaves an empty list, not the previous packages.
    packagesList_ = result ? EntriesOfAnswer(std::move(*result)) : TPackageEntries();
    result.reset();
    newList_ = true;
    // Without this, BuildCategoriesPanel would return early and keep the categories of the former
    // list.
    categoriesList_.clear();
    GetPackages();
  });
  emit PackagesReloaded();
  if (refetchAgain_) {
    refetchAgain_ = false;
    RequestPackagesRefetch();
  }
}

void TVisZarnSelf::StartCatalogUpdate() {
  std::string token = dm_.GetToken();
  // The content of the answer is not looked at, so OnCatalogUpdated also runs when none came.
  pool_.Submit("update.json", "", token, this, [this](std::optional<Json>) { Guard([this] { OnCatalogUpdated(); }); });
}

void TVisZarnSelf::OnCatalogUpdated() {
  // While no list has been shown, the list fetched here is shown at once: the
  // search that TimerLoadPackages is about to run shows the same list, but only
  // after the reload that the update's own finish starts when its event comes
  // first (the first page would wait for two fetches).
  if (!hasFilteredList_ && serviceAvailable_) ActSearchPackagesExecute();
  else GetPackages();
}

void TVisZarnSelf::ActUpdateCatalogueExecute() {
  if (!dm_.HasToken()) {
    // The feeds start after a successful login, since their requests carry the token.
    if (!CheckLoggedIn()) return;
    StartFeeds();
  }
  if (serviceAvailable_) {
    SetBusy(true);
    pool_.Submit("update.json", "", dm_.GetToken(), this, [this](std::optional<Json>) {
      // Stands outside Guard, so the busy state ends whatever happens while the list is loaded.
      SetBusy(false);
      Guard([this] { GetPackages(); });
    });
    ShowStatusMessage("");
  } else {
    ShowStatusMessage(SelfText(st::ServiceNotRunning));
  }
}

void TVisZarnSelf::ActUpdatePackagesListExecute() {
  packagesList_.clear();
  // A new catalogue brings its own categories.
  categoriesList_.clear();
  ShowStatusMessage("");
  if (serviceAvailable_) ActSearchPackagesExecute();
  else ShowStatusMessage(SelfText(st::ServiceNotRunning));
}

void TVisZarnSelf::ActUpgradeAllExecute() {
  for (auto& card : cards_) {
    if (!card->Widget()->isVisibleTo(FlowPackages)) continue;
    // Cards of another class have no upgrade of this kind and are skipped.
    if (auto* c = dynamic_cast<TFrmPackage*>(card.get())) c->UpgradeIfUpgradable();
  }
}

void TVisZarnSelf::ActUpgradeAllUpdate() {
  bool any = false;
  for (auto& card : cards_) any = any || card->Widget()->isVisibleTo(FlowPackages);
  ActUpgradeAll->setEnabled(listMode_ == lmUpgradable && any);
}

void TVisZarnSelf::ActCancelTaskExecute() {
  if (!visTask_) return;
  for (const Json* row : visTask_->SOGridTasks->GetSelectedRows()) {
    if (!row || !row->is_object() || !row->contains("id")) continue;
    const Json& id = (*row)["id"];
    // Only an integer id names a task.
    if (!id.is_number_integer()) continue;
    int64_t taskId = id.get<int64_t>();
    bool done = false;
    // A card that holds the task cancels it itself; the request by id is for tasks that no card
    // holds. The test for TaskId >= 0 keeps cards with a negative id from matching.
    for (auto& card : cards_) {
      auto* c = dynamic_cast<TFrmPackage*>(card.get());
      if (c && c->TaskId >= 0 && c->TaskId == taskId) {
        c->CancelTask();
        done = true;
        break;
      }
    }
    if (!done) CancelTaskId(taskId);
  }
}

void TVisZarnSelf::ActCancelTaskUpdate() {
  if (!visTask_) return;
  std::vector<Json*> rows = visTask_->SOGridTasks->GetSelectedRows();
  // all_of is true for an empty range, hence the separate test for no rows. One selected row in
  // another state than PENDING is enough to disable the action.
  bool enabled = !rows.empty() && std::all_of(rows.begin(), rows.end(), [](const Json* r) {
    return r && EntryText(*r, "install_status") == "PENDING";
  });
  ActCancelTask->setEnabled(enabled);
  visTask_->BtnCancelTasks->SetNormalColor(enabled ? 10048559 : 12632256);
}

void TVisZarnSelf::ActShowTaskBarExecute() {
  // Created on first use and kept, so later calls just bring the same dialog to the front.
  if (!visTask_) {
    visTask_ = new TVisTask(this, iniFile_);
    connect(visTask_->SOGridTasks->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { ActCancelTaskUpdate(); });
    // A selected task can leave PENDING without the selection changing, so changed rows have to
    // renew the check as well.
    visTask_->OnTasksChanged = [this] { ActCancelTaskUpdate(); };
    visTask_->BtnCancelTasks->SetAction(ActCancelTask);
    ActCancelTaskUpdate();
  }
  visTask_->show();
  visTask_->raise();
}

void TVisZarnSelf::ShowSettingsDialog() {
  const std::string keptUser = dm_.GetCurrentUserName();
  std::string code;
  try {
    code = IniReadString(iniFile_, "global", "language", "");
  } catch (const std::exception&) {
  }
  // No stored language, or an unreadable ini file, falls back to the system's: "fr_FR" gives "fr".
  if (code.empty()) code = QLocale::system().name().section('_', 0, 0).toStdString();
  TVisSettings dialog(this, JoinPath({ZarnBaseDir(), "languages"}), "zarnself", code, keptUser);
  dialog.OnChangeUser = [this]() -> std::string { return dm_.Login() ? dm_.GetCurrentUserName() : ""; };
  int result = ui_.RunDialog(dialog);
  // A login made inside the dialog has already taken effect, so cancelling after it still runs the
  // refresh below.
  if (result != QDialog::Accepted && !dialog.UserChanged) return;
  std::string chosen = LanguageCodeOfItem(dialog.ComboBoxLang->currentText().toStdString());
  if (!iniFile_.empty()) {
    TJynInifiles ini(iniFile_);
    TIniUpdate update(ini);
    if (IniUpdateString(ini, "global", "language", "", chosen)) update.Commit();
  }
  std::string applied = SetupSelfLanguage(chosen, "", iniFile_, ZarnBaseDir());
  // InterfaceLanguage reads the default locale, so the cards learn of the new language from this
  // line.
  QLocale::setDefault(QLocale(QString::fromStdString(applied)));
  Retranslate();
  ApplyThemeColors();
  std::string user = dm_.GetCurrentUserName();
  LabUser->setText(QString::fromStdString(SelfTextF(st::CurrentUser, user)));
  // The poll threads outlive the change of user, so their HTTP clients are renewed instead of the
  // threads.
  if (user != keptUser)
    for (auto* t : {eventsThread_.get(), tasksThread_.get()})
      if (t) t->InvalidateHttpClient();
  packagesList_.clear();
  ActSearchPackagesExecute();
}

// ---- ICardHost

const TSelfColorConfig& TVisZarnSelf::CardTheme() { return dm_.GetColorConfig(); }

bool TVisZarnSelf::UninstallAllowed() { return ZarnSettings().UninstallAllowed; }

std::string TVisZarnSelf::InterfaceLanguage() { return QLocale().name().section('_', 0, 0).toStdString(); }

void TVisZarnSelf::SendPackageAction(TFrmPackage& card, const std::string& path) {
  // Becomes null if the card is destroyed before the answer arrives, which the callback checks
  // first.
  QPointer<TFrmPackage> target(&card);
  TPackageEntry entry = card.Package();
  pool_.Submit(path, "", dm_.GetToken(), QPointer<QObject>(&card), [target, entry](std::optional<Json> answer) {
    // The answer belongs to the package the card showed when it asked.
    if (target && target->Package() == entry) target->OnActionTriggered(answer);
  });
}

void TVisZarnSelf::CancelTaskId(int64_t taskId) {
  // A failing request is logged here, so ActCancelTaskExecute goes on to the remaining selected
  // rows.
  Trap("cancel_task", [&] { dm_.LocalServiceGet(FormatStr("cancel_task.json?id=%", taskId)); });
}

void TVisZarnSelf::AlertTaskError(int64_t taskId, const std::string& text) {
  // insert reports false for an id already in the set, so a task raises one box however often its
  // error is reported.
  if (!alertedTasks_.insert(taskId).second) return;
  alerts_.push_back(text);
  // The box waits for the event loop, so the feed handler that reported the error can finish
  // first.
  QTimer::singleShot(0, this, [this] { ShowNextAlert(); });
}

void TVisZarnSelf::ShowNextAlert() {
  // The event loop can run while a box is open, and a timer firing then would stack a second one.
  // Such a call returns here, and the open box's own call picks up the queue once it closes.
  if (alertShowing_ || alerts_.empty()) return;
  alertShowing_ = true;
  std::string text = alerts_.front();
  alerts_.pop_front();
  ui_.ShowErrorBox(text);
  alertShowing_ = false;
  if (!alerts_.empty()) QTimer::singleShot(0, this, [this] { ShowNextAlert(); });
}

bool TVisZarnSelf::ConfirmImpactedProcesses(const std::string& text) {
  // No and Cancel both count as a refusal.
  return ui_.AskYesNoCancel(SelfText(st::MainCaption), text) == TSOAnswer::Yes;
}

void TVisZarnSelf::CardEntered(TFrmPackage& card) {
  // focusCardIndex_ is one-based and position zero-based. With five cards shown, going from index
  // 5 to position 0 means forward; going from 1 to position 4 means backward, as 4 + 1 equals 5.
  // With a single card both ends coincide, so going back asks for more than one.
  int shown = 0, position = -1;
  for (auto& c : cards_) {
    if (!c->Widget()->isVisibleTo(FlowPackages)) continue;
    if (c.get() == &card) position = shown;
    ++shown;
  }
  // Focus wrapping past the last card turns the page forward, past the first backward.
  if (focusCardIndex_ == shown && position == 0 && FrmNextPrevious1->LogoNext->isVisibleTo(this)) NextPage();
  else if (focusCardIndex_ == 1 && position + 1 == shown && shown > 1 && FrmNextPrevious1->LogoPrev->isVisibleTo(this))
    PrevPage();
  focusCardIndex_ = position + 1;
  ScrollBoxPackages->ensureWidgetVisible(&card);
}

IPackageCard* TVisZarnSelf::CardOf(QWidget* widget) {
  for (auto& c : cards_)
    if (c->Widget() == widget) return c.get();
  return nullptr;
}

}  // namespace zarn
