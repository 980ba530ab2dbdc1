// Parameter words over the private and public parameter databases, and the two
// databases themselves.
#include "cli/zarnget.h"

#include <filesystem>
#include <system_error>

#include "core/names_dates.h"
#include "core/zarncommon.h"
#include "packages/uzarndb.h"
#include "platform/file_access.h"

namespace zarn {

namespace fs = std::filesystem;

namespace {

// Passed as the default to the parameter getters: a result equal to it means that the name is not
// stored. The text is therefore reserved and cannot serve as a parameter's own value.
const char kNotDefined[] = "<<not defined>>";

// A write to a database without a file makes the file, so that the value is
// kept; reads of a missing file get an empty in-memory database instead.
std::shared_ptr<IZarnLocalDB> OpenParamDb(const std::string& baseDir, std::string path,
                                          const std::string& fileName, bool forWrite) {
  LoadSqlite3Library(baseDir);
  bool create = false;
  if (path == ":memory:" && forWrite) {
    path = fileName;
    create = true;
    std::error_code ec;
    const fs::path folder = fs::path(path).parent_path();
    // create_directories returns false for a folder that exists already, so the is_directory test
    // comes first; otherwise an existing folder would raise the exception.
    if (!folder.empty() && !fs::is_directory(folder, ec) && !fs::create_directories(folder, ec))
      throw Exception(FormatStr("Unable to create the folder of database %: %", path, ec.message()));
  }
  // SQLite keeps its journal beside the database, so write access is judged by the folder and not
  // by the file. A bare file name has no folder part and is tested as ".".
  bool readOnly = false;
  if (path != ":memory:") {
    std::string folder = fs::path(path).parent_path().string();
    readOnly = !platform::IsFolderWritable(folder.empty() ? "." : folder);
  }
  auto db = TZARNLocalDB::Create(path, nullptr, readOnly);
  // Tables are made only when the in-memory path was swapped for a file above. The cast relies on
  // Create giving a TZARNLocalDB.
  if (create && !readOnly) static_cast<TZARNLocalDB&>(*db).CreateTables();
  return db;
}

// The type test must come first, since get_ref throws on a value that is not a string; numbers,
// lists and objects thus count as defined.
bool IsNotDefined(const Json& value) {
  return value.is_string() && value.get_ref<const std::string&>() == kNotDefined;
}

}  // namespace

std::shared_ptr<IZarnLocalDB> PZarnGet::GetLocalDB(bool forWrite) {
  // The first call opens the database and later calls share it, so forWrite matters only on that
  // first call.
  if (!localDb_) localDb_ = OpenParamDb(BaseDir, LocalDbPath(), LocalDbFileName(), forWrite);
  return localDb_;
}

std::shared_ptr<IZarnLocalDB> PZarnGet::GetPublicDB(bool forWrite) {
  if (!publicDb_) publicDb_ = OpenParamDb(BaseDir, PublicDbPath(), PublicDbFileName(), forWrite);
  return publicDb_;
}

namespace {

// Takes a function instead of an open database, so that a call with too few arguments prints its
// usage before any database file is created.
void SetParamIn(PZarnGet& app, IZarnLocalDB& (*db)(PZarnGet&), const char* usage) {
  if (app.Args.size() < 2) {
    app.Print(usage);
    app.SetExitCode(ecBadCommandLine);
    return;
  }
  db(app).SetParam(app.Args[0], PyReprToJson(app.Args[1]));
}

void DeleteParamIn(PZarnGet& app, IZarnLocalDB& (*db)(PZarnGet&), const char* usage) {
  if (app.Args.empty()) {
    app.Print(usage);
    app.SetExitCode(ecParamUnkown);
    return;
  }
  app.PrintFmt("%", {db(app).DeleteParam(app.Args[0])});
}

void ParamListIn(PZarnGet& app, IZarnLocalDB& db) {
  // The argument keeps the LIKE meaning of its own "%" and "_"; it is bound, never pasted.
  const std::string pattern = app.Args.empty() ? "%" : "%" + app.Args[0] + "%";
  // "prox" is bound as "%prox%" and finds names containing it; without an argument the pattern is
  // "%", which matches each name.
  auto rows = db.QueryRows("select distinct name from zarn_params where name like ? order by name",
                           {pattern});
  // Done before the first row is read, so a search without matches still reports an empty array.
  if (!app.Result.contains("result") || !app.Result["result"].is_array())
    app.Result["result"] = Json::array();
  while (rows->Step()) app.Result["result"].push_back(rows->Value(0));
}

// The reference outlives the returned pointer because the application object holds its own in
// localDb_.
IZarnLocalDB& PrivateForWrite(PZarnGet& app) { return *app.GetLocalDB(true); }
IZarnLocalDB& PublicForWrite(PZarnGet& app) { return *app.GetPublicDB(true); }

}  // namespace

void PZarnGet::DoSetParam() {
  SetParamIn(*this, PrivateForWrite, "Usage: set-param <param-name> <value>");
}

void PZarnGet::DoSetPublicParam() {
  SetParamIn(*this, PublicForWrite, "Usage: set-public-param <param-name> <value>");
}

void PZarnGet::DoDeleteParam() {
  DeleteParamIn(*this, PrivateForWrite, "Usage: delete-param <param-name>");
}

void PZarnGet::DoDeletePublicParam() {
  DeleteParamIn(*this, PublicForWrite, "Usage: delete-public-param <param-name>");
}

void PZarnGet::DoGetParam() {
  if (Args.empty()) {
    Print("Usage: get-param <param-name>");
    SetExitCode(ecParamUnkown);
    return;
  }
  auto db = GetLocalDB();
  // This read only tests whether the parameter exists; the reported value comes from GetParamValue
  // below.
  if (db->GetParam(Args[0], kNotDefined) == kNotDefined) {
    Print("Unknown parameter");
    SetExitCode(ecParamUnkown);
    return;
  }
  Result["result"] = db->GetParamValue(Args[0]);
}

void PZarnGet::DoGetPublicParam() {
  if (Args.empty()) {
    Print("Usage: get-public-param <param-name>");
    SetExitCode(ecParamUnkown);
    return;
  }
  // Set before the lookup, so the name is also in the result of an unknown parameter.
  Result["name"] = Args[0];
  auto db = GetPublicDB();
  if (IsNotDefined(db->GetParamVariant(Args[0], kNotDefined))) {
    Print("Unknown parameter");
    SetExitCode(ecParamUnkown);
    return;
  }
  Result["result"] = db->GetParamValue(Args[0]);
}

void PZarnGet::DoGetParams() { Result["result"] = GetLocalDB()->GetParams(Args); }
void PZarnGet::DoGetPublicParams() { Result["result"] = GetPublicDB()->GetParams(Args); }
void PZarnGet::DoGetParamList() { ParamListIn(*this, *GetLocalDB()); }
void PZarnGet::DoGetPublicParamList() { ParamListIn(*this, *GetPublicDB()); }
void PZarnGet::DoDumpDb() { Result["result"] = GetLocalDB()->DumpTables(); }
void PZarnGet::DoDumpPublicDb() { Result["result"] = GetPublicDB()->DumpTables(); }

}  // namespace zarn
