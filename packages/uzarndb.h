// Local SQLite databases of the agent ("zarndb.sqlite", "zarnpublicdb.sqlite" or a
// private ":memory:" one): a table of typed parameters read and written by name,
// arbitrary queries with bound values, and dumps of every table as JSON.
//
// Several processes (the agent service and the tools) use one file at once, so
// opening and parameter writes retry. An object is used by one thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/zarn_errors.h"
#include "core/zarn_json.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zarn {

// An error reported by SQLite itself (message as SQLite gives it).
class ESqlite3Exception : public EZarnException {
 public:
  ESqlite3Exception(const std::string& message, int code)
      : EZarnException(message), code_(code) {}
  const char* ClassName() const noexcept override { return "ESqlite3Exception"; }
  int Code() const noexcept { return code_; }

 private:
  int code_;
};

// Values bound to the "?" placeholders, in order: null, booleans (as 0/1),
// integers, doubles and texts; arrays and objects are bound as their JSON text.
using TSqlBinds = std::vector<Json>;

// A running query; rows are read one at a time.
class TSqlRowCursor {
 public:
  explicit TSqlRowCursor(sqlite3_stmt* stmt);
  ~TSqlRowCursor();
  TSqlRowCursor(const TSqlRowCursor&) = delete;
  TSqlRowCursor& operator=(const TSqlRowCursor&) = delete;

  // Moves to the next row; false at the end.
  bool Step();
  int ColumnCount() const;
  std::string ColumnName(int col) const;
  // The column of the current row: null, integer, double or text (a BLOB as its bytes).
  Json Value(int col) const;
  // The current row as an object, column name -> value.
  Json RowObject() const;

 private:
  sqlite3_stmt* stmt_;
};

// Receives parameter writes in place of the database.
using TOnSetParam = std::function<void(const std::string& name, const Json& value)>;

class IZarnLocalDB {
 public:
  virtual ~IZarnLocalDB() = default;

  // Connection

  virtual void Close() = 0;
  // True when no connection is open or the open one is read-only.
  virtual bool ReadOnly() = 0;

  // Reading

  // One member per table (sqlite_sequence left out): all its rows as objects.
  virtual Json DumpTables() = 0;
  // The newest value of a parameter as text (a JSON string without its quotes).
  virtual std::string GetParam(const std::string& name, const std::string& defaultValue = "") = 0;
  // The newest value as a JSON value; null for a NULL value.
  virtual Json GetParamVariant(const std::string& name, const Json& defaultValue = nullptr) = 0;
  virtual Json GetParamValue(const std::string& name) = 0;
  virtual Json GetParamDoc(const std::string& name) = 0;
  // Parameters whose names match any of the patterns ("*" is the only wildcard,
  // letter case is ignored), decoded by their type, as one object.
  virtual Json GetParams(const std::vector<std::string>& patterns) = 0;
  virtual std::unique_ptr<TSqlRowCursor> QueryRows(const std::string& sql,
                                                   const TSqlBinds& binds = {}) = 0;
  // All rows of a query as an array of objects.
  virtual Json QueryDoc(const std::string& sql, const TSqlBinds& binds = {}) = 0;

  // Changing (refused on a read-only object)

  virtual void ExecSQL(const std::string& sql, const TSqlBinds& binds = {}) = 0;
  // Number of rows deleted.
  virtual int64_t DeleteParam(const std::string& name) = 0;
  // Stores a JSON text as it is; any other text is stored as a JSON string.
  virtual void SetParam(const std::string& name, const std::string& jsonText) = 0;
  virtual void SetParamVariant(const std::string& name, const Json& value) = 0;
  // A string is stored as its text (type "str"), an integer as its decimal text
  // (type "int"), anything else as JSON; the event receives the value itself.
  virtual void SetParamTyped(const std::string& name, const Json& value) = 0;
  // Stores JSON text the caller wrote itself, as it is (large documents are not
  // built and parsed again); the event receives its value.
  virtual void SetParamJsonText(const std::string& name, const std::string& jsonText) = 0;
};

class TZARNLocalDB : public IZarnLocalDB {
 public:
  // Opens nothing yet; creates the folder of a file, and the tables of a
  // writable ":memory:" database.
  static std::shared_ptr<IZarnLocalDB> Create(const std::string& fileName,
                                              TOnSetParam onSetParam = nullptr,
                                              bool readOnly = false);
  TZARNLocalDB(const std::string& fileName, TOnSetParam onSetParam, bool readOnly);
  ~TZARNLocalDB() override;

  void Close() override;
  bool ReadOnly() override;
  Json DumpTables() override;
  std::string GetParam(const std::string& name, const std::string& defaultValue) override;
  Json GetParamVariant(const std::string& name, const Json& defaultValue) override;
  Json GetParamValue(const std::string& name) override;
  Json GetParamDoc(const std::string& name) override;
  Json GetParams(const std::vector<std::string>& patterns) override;
  std::unique_ptr<TSqlRowCursor> QueryRows(const std::string& sql,
                                           const TSqlBinds& binds) override;
  Json QueryDoc(const std::string& sql, const TSqlBinds& binds) override;
  void ExecSQL(const std::string& sql, const TSqlBinds& binds) override;
  int64_t DeleteParam(const std::string& name) override;
  void SetParam(const std::string& name, const std::string& jsonText) override;
  void SetParamVariant(const std::string& name, const Json& value) override;
  void SetParamTyped(const std::string& name, const Json& value) override;
  void SetParamJsonText(const std::string& name, const std::string& jsonText) override;

  // Creates the five tables when missing.
  void CreateTables();
  const std::string& FileName() const { return fileName_; }

 private:
  sqlite3* GetDatabase(bool readOnly);
  void CheckWritable() const;
  void WriteParam(const std::string& name, const std::string& text, const char* ptype = "json");
  bool IsMemory() const;

  std::string fileName_;
  TOnSetParam onSetParam_;
  bool readOnlyFlag_;
  sqlite3* db_ = nullptr;
  bool dbReadOnly_ = false;
};

// Runs SQLite's start-up; a failure is reported on the console, never raised.
void LoadSqlite3Library(const std::string& baseDir);

}  // namespace zarn
