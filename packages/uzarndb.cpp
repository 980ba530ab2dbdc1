/*
 * Runs parameter reads and writes, arbitrary queries and table dumps over one SQLite connection
 * per object, opened on first need. Methods that touch the database ask GetDatabase for read-only
 * or read-write access, and for a file a change of access closes the connection and opens another.
 * Statements come from Prepare with their values bound, and errors raised by the SQLite helpers
 * leave as ESqlite3Exception. The setters hand the value to the callback when one is set,
 * otherwise to WriteParam, which retries a whole transaction. For a file the constructor creates
 * no tables, so CreateTables has to be called before parameters are used in a new one.
 */
#include "packages/uzarndb.h"

#include <sqlite3.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <random>

#include "core/format_str.h"
#include "core/json_utils.h"
#include "platform/c_runtime.h"
#include "platform/clock.h"

namespace zarn {

namespace {

// With 32 attempts there are 31 pauses of 50 to 199 ms, so a file that cannot be opened is given
// up after roughly 1.6 to 6.2 seconds of pauses.
constexpr int kOpenAttempts = 32;
// Five attempts mean four pauses of 300 ms, 1.2 seconds in all, on top of the time SQLite itself
// waits for locks.
constexpr int kWriteAttempts = 5;
constexpr int kWriteRetryMs = 300;
constexpr int kBusyTimeoutMs = 1000;
// 1048576 bytes; the test is "greater than", so a value of exactly this size still counts as
// small.
constexpr size_t kLargeValueBytes = size_t{1} << 20;

// IF NOT EXISTS leaves a table that is already there untouched: a column added to these texts
// reaches new databases only, and existing files would need an ALTER TABLE.
const char* const kCreateTables[] = {
    "CREATE TABLE IF NOT EXISTS zarn_params (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "name VARCHAR, value TEXT, ptype VARCHAR, create_date VARCHAR)",

    "CREATE TABLE IF NOT EXISTS zarn_localstatus (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "package_uuid VARCHAR, package VARCHAR, version VARCHAR, version_pinning VARCHAR, "
    "explicit_by VARCHAR, architecture VARCHAR, section VARCHAR, priority VARCHAR, "
    "maturity VARCHAR, locale VARCHAR, install_date VARCHAR, install_status VARCHAR, "
    "install_output TEXT, install_params VARCHAR, uninstall_key VARCHAR, control TEXT, "
    "setuppy TEXT, process_id INTEGER, depends VARCHAR, conflicts VARCHAR, "
    "last_audit_on VARCHAR, last_audit_status VARCHAR, last_audit_output TEXT, "
    "next_audit_on VARCHAR, impacted_process VARCHAR, audit_schedule VARCHAR, "
    "status_revision INTEGER)",

    "CREATE TABLE IF NOT EXISTS zarn_package (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "package_uuid VARCHAR, package VARCHAR, categories VARCHAR, version VARCHAR, "
    "architecture VARCHAR, section VARCHAR, priority VARCHAR, maintainer VARCHAR, "
    "description VARCHAR, filename VARCHAR, size INTEGER, md5sum VARCHAR, depends VARCHAR, "
    "conflicts VARCHAR, sources VARCHAR, repo_url VARCHAR, repo VARCHAR, signer VARCHAR, "
    "signer_fingerprint VARCHAR, signature VARCHAR, signature_date VARCHAR, "
    "signed_attributes VARCHAR, min_zarn_version VARCHAR, maturity VARCHAR, locale VARCHAR, "
    "installed_size INTEGER, target_os VARCHAR, max_os_version VARCHAR, "
    "min_os_version VARCHAR, impacted_process VARCHAR, audit_schedule VARCHAR, name VARCHAR, "
    "editor VARCHAR, keywords VARCHAR, licence VARCHAR, homepage VARCHAR, changelog VARCHAR, "
    "valid_from VARCHAR, valid_until VARCHAR, forced_install_on VARCHAR, "
    "icon_sha256sum VARCHAR)",

    "CREATE TABLE IF NOT EXISTS zarn_audit_data (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "value_date VARCHAR, value_section VARCHAR, value_key VARCHAR, value_type VARCHAR, "
    "value TEXT, expiration_date VARCHAR)",

    "CREATE TABLE IF NOT EXISTS zarn_publicstatus (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "package_uuid VARCHAR, package VARCHAR, version VARCHAR, architecture VARCHAR, "
    "removal_date VARCHAR, control TEXT, setuppy TEXT, install_date VARCHAR, "
    "install_by VARCHAR, uninstall_date VARCHAR, uninstall_by VARCHAR, created_on VARCHAR, "
    "updated_on VARCHAR)",
};

// Copies the message before throwing, because unwinding finalizes statements and later SQLite
// calls on the handle replace its error text. Without a handle only the generic text of the code
// is available.
[[noreturn]] void RaiseSqlite(sqlite3* db, int code) {
  std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  throw ESqlite3Exception(message, code);
}

struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// Compiles the first statement of the text only; anything after it is ignored, as no tail pointer
// is requested. Too many binds raise a range error, while placeholders without a bind stay NULL.
Stmt Prepare(sqlite3* db, const std::string& sql, const TSqlBinds& binds) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) RaiseSqlite(db, rc);
  // Ownership is taken before binding, so that a failed bind below still finalizes the statement.
  Stmt stmt(raw);
  for (size_t i = 0; i < binds.size(); ++i) {
    const Json& v = binds[i];
    // SQLite numbers placeholders from 1: binds[0] goes to the first "?".
    int idx = static_cast<int>(i) + 1;
    switch (v.type()) {
      case Json::value_t::null:
      case Json::value_t::discarded: rc = sqlite3_bind_null(raw, idx); break;
      case Json::value_t::boolean: rc = sqlite3_bind_int(raw, idx, v.get<bool>() ? 1 : 0); break;
      case Json::value_t::number_integer:
        rc = sqlite3_bind_int64(raw, idx, v.get<int64_t>());
        break;
      case Json::value_t::number_unsigned:
        rc = sqlite3_bind_int64(raw, idx, static_cast<sqlite3_int64>(v.get<uint64_t>()));
        break;
      case Json::value_t::number_float: rc = sqlite3_bind_double(raw, idx, v.get<double>()); break;
      case Json::value_t::string: {
        const auto& s = v.get_ref<const std::string&>();
        // SQLITE_TRANSIENT makes SQLite take its own copy, so the statement may outlive the
        // caller's binds.
        rc = sqlite3_bind_text64(raw, idx, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
      default: {
        // The JSON text is local to this block, so here the copy made by SQLITE_TRANSIENT is
        // indispensable.
        std::string text = DumpJson(v);
        rc = sqlite3_bind_text64(raw, idx, text.data(), text.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
      }
    }
    if (rc != SQLITE_OK) RaiseSqlite(db, rc);
  }
  return stmt;
}

// Runs a statement to its end.
void RunToEnd(sqlite3* db, sqlite3_stmt* stmt) {
  int rc;
  // Rows are skipped, not treated as errors: a statement that returns some has finished its work
  // only when SQLITE_DONE arrives.
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) RaiseSqlite(db, rc);
}

void Exec(sqlite3* db, const char* sql) {
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) RaiseSqlite(db, rc);
}

std::string ColumnText(sqlite3_stmt* stmt, int col) {
  // The text is fetched before its length, since sqlite3_column_text may convert the value and the
  // byte count must be that of the converted text. A NULL column becomes an empty string, so
  // callers that must tell the two apart check the column type first.
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt, col))) : std::string();
}

std::string UtcNowIso() {
  // Milliseconds are cut off and no zone suffix is written: 1500 ms gives "1970-01-01T00:00:01".
  std::time_t t = static_cast<std::time_t>(platform::CurrentClock().UnixMs() / 1000);
  std::tm tm{};
  platform::UtcTime(t, tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// LIKE pattern of a name pattern whose only wildcard is "*".
std::string LikePattern(const std::string& pattern) {
  std::string out;
  for (char c : pattern) {
    // These characters are special to LIKE or to its escape clause, so they get a backslash:
    // "a_b*" becomes "a\_b%", where the underscore matches only itself. The query must declare the
    // backslash with ESCAPE, as GetParams does.
    if (c == '\\' || c == '%' || c == '_') {
      out += '\\';
      out += c;
    } else if (c == '*') {
      out += '%';
    } else {
      out += c;
    }
  }
  return out;
}

// Text that does not parse is returned as a string instead of failing: true becomes a boolean,
// while abc stays the text "abc".
Json ParseOrText(const std::string& text) {
  if (auto parsed = TryParseJson(text)) return *parsed;
  return text;
}

// Turns stored text back into a value by its type: "42" with type "int" gives the number 42. Text
// that is not a number, or one out of range, makes the conversion throw and comes back unchanged,
// so one bad row cannot fail a whole GetParams call.
Json DecodeByPtype(const std::string& value, const std::string& ptype) {
  try {
    if (ptype == "float") return std::stod(value);
    if (ptype == "int") return static_cast<int64_t>(std::stoll(value));
  } catch (const std::exception&) {
    return value;
  }
  if (ptype == "bool" || ptype == "json") return ParseOrText(value);
  return value;  // str, bytes, datetime and unknown types: the text
}

}  // namespace

// ---- cursor

TSqlRowCursor::TSqlRowCursor(sqlite3_stmt* stmt) : stmt_(stmt) {}
// The cursor owns the statement handed over by QueryRows. Copying is disabled in the class because
// two owners would finalize it twice.
TSqlRowCursor::~TSqlRowCursor() { sqlite3_finalize(stmt_); }

// A new cursor stands before the first row, so Step must return true before values are read. After
// it returned false it should not be called again: by default SQLite resets a finished statement
// and would run the query anew.
bool TSqlRowCursor::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  RaiseSqlite(sqlite3_db_handle(stmt_), rc);
}

int TSqlRowCursor::ColumnCount() const { return sqlite3_column_count(stmt_); }

std::string TSqlRowCursor::ColumnName(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n ? n : "";
}

Json TSqlRowCursor::Value(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER: return static_cast<int64_t>(sqlite3_column_int64(stmt_, col));
    case SQLITE_FLOAT: return sqlite3_column_double(stmt_, col);
    case SQLITE_NULL: return nullptr;
    case SQLITE_BLOB: {
      auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
      // SQLite returns a null pointer for a BLOB of length zero, which std::string must not be
      // given.
      return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
    }
    default: return ColumnText(stmt_, col);
  }
}

Json TSqlRowCursor::RowObject() const {
  Json row = Json::object();
  // Columns with the same name share one member and the last one wins: selecting a.id and b.id,
  // both named "id", keeps only the value of b.id. Use aliases to get both.
  for (int c = 0, n = ColumnCount(); c < n; ++c) row[ColumnName(c)] = Value(c);
  return row;
}

// ---- database

std::shared_ptr<IZarnLocalDB> TZARNLocalDB::Create(const std::string& fileName,
                                                   TOnSetParam onSetParam, bool readOnly) {
  return std::make_shared<TZARNLocalDB>(fileName, std::move(onSetParam), readOnly);
}

TZARNLocalDB::TZARNLocalDB(const std::string& fileName, TOnSetParam onSetParam, bool readOnly)
    : fileName_(fileName), onSetParam_(std::move(onSetParam)), readOnlyFlag_(readOnly) {
  // A failure to create the folder is deliberately not raised here; it shows up when the file is
  // first opened. A bare file name has no parent and needs no folder.
  if (!IsMemory()) {
    std::filesystem::path parent = std::filesystem::path(fileName_).parent_path();
    std::error_code ec;
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  } else if (!readOnlyFlag_) {
    CreateTables();
  }
}

TZARNLocalDB::~TZARNLocalDB() { Close(); }

bool TZARNLocalDB::IsMemory() const { return fileName_ == ":memory:"; }

void TZARNLocalDB::Close() {
  // The v2 call postpones the real closing until the last statement is finalized, so a cursor
  // still held by a caller stays usable after Close or after a change of access.
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

// Describes the current connection, not the flag given to the constructor. On a writable file
// object it is false right after ExecSQL and true again after GetParam.
bool TZARNLocalDB::ReadOnly() { return db_ == nullptr || dbReadOnly_; }

// Returns the open connection when its access already matches and opens one otherwise. The pointer
// stays owned by this object and is valid only until a call that needs the other access, so
// methods fetch it anew and do not keep it.
sqlite3* TZARNLocalDB::GetDatabase(bool readOnly) {
  // Closing an in-memory database would lose it: it keeps its one connection.
  if (IsMemory()) readOnly = false;
  if (db_ && dbReadOnly_ != readOnly) Close();
  if (db_) return db_;

  int flags = readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  std::string lastError;
  // The random part of the pause keeps several processes that wait for the same file from retrying
  // in step.
  std::minstd_rand random(std::random_device{}());
  for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(fileName_.c_str(), &db, flags, nullptr);
    if (rc == SQLITE_OK) {
      // Makes SQLite wait up to a second for a lock before it reports the database as busy.
      sqlite3_busy_timeout(db, kBusyTimeoutMs);
      // Setting the options is part of the attempt: if it fails, the handle is closed and opening
      // starts over. A positive cache_size counts pages, so 10000 pages of 4096 bytes are about 39
      // MiB.
      rc = sqlite3_exec(db, readOnly ? "PRAGMA cache_size=10000"
                                     : "PRAGMA cache_size=10000; PRAGMA page_size=4096; "
                                       "PRAGMA synchronous=OFF",
                        nullptr, nullptr, nullptr);
    }
    if (rc == SQLITE_OK) {
      db_ = db;
      dbReadOnly_ = readOnly;
      return db_;
    }
    // SQLite usually returns a handle even when opening fails. The message must be read from it
    // before it is closed, and it must be closed or it would leak on each attempt.
    lastError = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    // A file that is not there will not appear by waiting for a read.
    std::error_code ec;
    if (readOnly && !std::filesystem::exists(fileName_, ec)) break;
    if (attempt < kOpenAttempts) platform::CurrentClock().SleepMs(50 + random() % 150);
  }
  throw Exception(FormatStr("Database % is locked or corrupted: %", fileName_, lastError));
}

void TZARNLocalDB::CheckWritable() const {
  // Tests the constructor's flag and not the connection, because a writable object often holds a
  // read-only connection between two writes.
  if (readOnlyFlag_) throw Exception(FormatStr("Database % is opened in read only mode", fileName_));
}

void TZARNLocalDB::CreateTables() {
  sqlite3* db = GetDatabase(false);
  for (const char* sql : kCreateTables) Exec(db, sql);
}

Json TZARNLocalDB::DumpTables() {
  sqlite3* db = GetDatabase(true);
  std::vector<std::string> tables;
  {
    // The names are collected first and this statement ends with its block, so no listing is still
    // running while the tables are read.
    Stmt list = Prepare(db, "select name from sqlite_master where type='table' order by rowid", {});
    while (sqlite3_step(list.get()) == SQLITE_ROW) tables.push_back(ColumnText(list.get(), 0));
  }
  Json result = Json::object();
  for (const auto& table : tables) {
    // SQLite creates this table itself to keep the AUTOINCREMENT counters.
    if (table == "sqlite_sequence") continue;
    // The names come from the file, which may be hostile: quote them as identifiers.
    std::string quoted = "\"";
    // A quote inside an identifier is written twice: a"b becomes "a""b".
    for (char c : table) {
      quoted += c;
      if (c == '"') quoted += '"';
    }
    quoted += '"';
    result[table] = QueryDoc("select * from " + quoted, {});
  }
  return result;
}

// The default applies only when there is no row at all; a row holding NULL gives an empty string.
// Rows come by ascending id and each replaces the result, so the newest wins. A stored JSON string
// loses its quotes, other JSON is written out again, and other types return their text as stored.
std::string TZARNLocalDB::GetParam(const std::string& name, const std::string& defaultValue) {
  sqlite3* db = GetDatabase(true);
  Stmt stmt = Prepare(db, "select p.value,p.ptype from zarn_params p where p.name=? order by p.id",
                      {name});
  std::string result = defaultValue;
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    std::string value = ColumnText(stmt.get(), 0);
    if (ColumnText(stmt.get(), 1) != "json") {
      result = value;
      continue;
    }
    Json parsed = ParseOrText(value);
    result = parsed.is_string() ? parsed.get<std::string>() : DumpJson(parsed);
  }
  if (rc != SQLITE_DONE) RaiseSqlite(db, rc);
  return result;
}

// Only the type "json" is decoded here: a parameter stored as "int" with 42 comes back as the text
// "42", whereas GetParams returns the number.
Json TZARNLocalDB::GetParamVariant(const std::string& name, const Json& defaultValue) {
  sqlite3* db = GetDatabase(true);
  Stmt stmt = Prepare(db, "select p.value,p.ptype from zarn_params p where p.name=? order by p.id",
                      {name});
  Json result = defaultValue;
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    if (sqlite3_column_type(stmt.get(), 0) == SQLITE_NULL) {
      result = nullptr;
    } else if (ColumnText(stmt.get(), 1) == "json") {
      result = ParseOrText(ColumnText(stmt.get(), 0));
    } else {
      result = ColumnText(stmt.get(), 0);
    }
  }
  if (rc != SQLITE_DONE) RaiseSqlite(db, rc);
  return result;
}

Json TZARNLocalDB::GetParamValue(const std::string& name) { return GetParamVariant(name, nullptr); }

Json TZARNLocalDB::GetParamDoc(const std::string& name) { return GetParamVariant(name, nullptr); }

Json TZARNLocalDB::GetParams(const std::vector<std::string>& patterns) {
  sqlite3* db = GetDatabase(true);
  Json result = Json::object();
  for (const auto& pattern : patterns) {
    Stmt stmt = Prepare(db,
                        "select name,value,ptype from zarn_params where name like ? escape '\\' "
                        "order by name,id",
                        {LikePattern(pattern)});
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
      // Ordering by id within a name lets the newest row overwrite older ones. A parameter matched
      // by two patterns is simply set twice.
      result[ColumnText(stmt.get(), 0)] =
          DecodeByPtype(ColumnText(stmt.get(), 1), ColumnText(stmt.get(), 2));
    }
    if (rc != SQLITE_DONE) RaiseSqlite(db, rc);
  }
  return result;
}

std::unique_ptr<TSqlRowCursor> TZARNLocalDB::QueryRows(const std::string& sql,
                                                       const TSqlBinds& binds) {
  // The connection is read-only for a file, so a statement that writes fails there; such
  // statements belong in ExecSQL.
  Stmt stmt = Prepare(GetDatabase(true), sql, binds);
  return std::make_unique<TSqlRowCursor>(stmt.release());
}

Json TZARNLocalDB::QueryDoc(const std::string& sql, const TSqlBinds& binds) {
  auto rows = QueryRows(sql, binds);
  Json result = Json::array();
  while (rows->Step()) result.push_back(rows->RowObject());
  return result;
}

// Runs one statement, without the retries of WriteParam. A transaction begun this way on a file
// lasts only while no reading method is called, since that would replace the connection and roll
// the transaction back.
void TZARNLocalDB::ExecSQL(const std::string& sql, const TSqlBinds& binds) {
  CheckWritable();
  sqlite3* db = GetDatabase(false);
  Stmt stmt = Prepare(db, sql, binds);
  RunToEnd(db, stmt.get());
}

// Works on the database even when a callback receives the writes. The result is 0 for an unknown
// name.
int64_t TZARNLocalDB::DeleteParam(const std::string& name) {
  CheckWritable();
  sqlite3* db = GetDatabase(false);
  Stmt stmt = Prepare(db, "delete from zarn_params where name=?", {name});
  RunToEnd(db, stmt.get());
  return sqlite3_changes64(db);
}

void TZARNLocalDB::SetParam(const std::string& name, const std::string& jsonText) {
  // A real encoder: escaping only quotes would turn "C:\temp" into a tab.
  std::string text = TryParseJson(jsonText) ? jsonText : DumpJson(Json(jsonText));
  if (onSetParam_) {
    // The callback gets the encoded text as a string, not the parsed value: 12 arrives as the
    // string "12", and abc arrives with its JSON quotes included.
    onSetParam_(name, Json(text));
    return;
  }
  WriteParam(name, text);
}

void TZARNLocalDB::SetParamVariant(const std::string& name, const Json& value) {
  // The callback is asked first in every setter; WriteParam, with its read-only check, is reached
  // only without one.
  if (onSetParam_) {
    onSetParam_(name, value);
    return;
  }
  WriteParam(name, DumpJson(value));
}

void TZARNLocalDB::SetParamTyped(const std::string& name, const Json& value) {
  if (onSetParam_) {
    onSetParam_(name, value);
    return;
  }
  // Other values, such as true or 2.5, keep the default type "json".
  if (value.is_string())
    WriteParam(name, value.get<std::string>(), "str");
  else if (value.is_number_integer())
    WriteParam(name, value.dump(), "int");
  else
    WriteParam(name, DumpJson(value));
}

void TZARNLocalDB::SetParamJsonText(const std::string& name, const std::string& jsonText) {
  if (onSetParam_) {
    onSetParam_(name, ParseJson(jsonText));
    return;
  }
  // The text is not checked on this path; if it is not valid JSON, GetParamVariant later returns
  // it as a plain string.
  WriteParam(name, jsonText);
}

void TZARNLocalDB::WriteParam(const std::string& name, const std::string& jsonText, const char* ptype) {
  // Checked outside the loop, so a refused write fails at once instead of being retried.
  CheckWritable();
  for (int attempt = 1;; ++attempt) {
    try {
      sqlite3* db = GetDatabase(false);
      // A document of many MB would otherwise sit in the page cache twice (the old
      // row's pages read to free them, the new ones until commit): spill instead.
      bool large = jsonText.size() > kLargeValueBytes;
      // A negative cache_size is in KiB, here 4 MiB instead of about 39.
      if (large) Exec(db, "PRAGMA cache_size=-4096");
      // Restores the cache on success and on failure alike, since the connection goes on serving
      // later calls.
      struct RestoreCache {
        sqlite3* db;
        bool on;
        ~RestoreCache() {
          if (on) sqlite3_exec(db, "PRAGMA cache_size=10000", nullptr, nullptr, nullptr);
        }
      } restoreCache{db, large};
      // name is not unique in the schema: replace the old rows in one transaction
      // so that readers never meet a stale value.
      Exec(db, "BEGIN IMMEDIATE");
      try {
        Stmt del = Prepare(db, "delete from zarn_params where name=?", {name});
        RunToEnd(db, del.get());
        // The value is first bound as NULL to hold its place and is bound again below, before the
        // statement runs.
        Stmt ins = Prepare(db,
                           "insert or replace into zarn_params(name,value,create_date,ptype) "
                           "values (?,?,?,?)",
                           {name, nullptr, UtcNowIso(), ptype});
        // The value is bound in place: documents of many MB are not copied twice.
        int rc = sqlite3_bind_text64(ins.get(), 2, jsonText.data(), jsonText.size(), SQLITE_STATIC, SQLITE_UTF8);
        if (rc != SQLITE_OK) RaiseSqlite(db, rc);
        RunToEnd(db, ins.get());
        Exec(db, "COMMIT");
      } catch (...) {
        // Unwinding has already finalized both statements. Without the rollback a failed COMMIT
        // would leave the transaction open, and BEGIN would fail on the next attempt. Its own
        // result is ignored so that the first error is the one reported.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
      }
      return;
    } catch (const EZarnException&) {
      // The last attempt passes the error on without another pause.
      if (attempt >= kWriteAttempts) throw;
      platform::CurrentClock().SleepMs(kWriteRetryMs);
    }
  }
}

void LoadSqlite3Library(const std::string& baseDir) {
  // SQLite is linked into the program; only its start-up can fail here.
  int rc = sqlite3_initialize();
  // No connection exists yet, so the message comes from the code alone. The function returns
  // normally, and the caller learns of the failure only from the console.
  if (rc != SQLITE_OK) {
    std::string title = "sqlite3.dll initialization failed";
    std::printf("%s\n%s\nESqlite3Exception: %s\n", title.c_str(),
                std::string(title.size(), '-').c_str(), sqlite3_errstr(rc));
  }
}

}  // namespace zarn
