// SQL that creates the back-office tables, for tests and for the embedded database.
// The server itself never creates or alters a table of the back-office database.
#pragma once

#include <string>
#include <vector>

#include "database/tables/tables.h"

namespace norvane::tables {

enum class SqlDialect { Sqlite, Mssql };

// "CREATE TABLE" for one table: every column in declared order, identifiers in double
// quotes (some names hold '-', such as "CPF-CNPJ"), ending with ";\n". Column types:
//
//   type            Mssql                                    Sqlite
//   text(n)         varchar(n)                               VARCHAR(n) COLLATE NOCASE
//   fixed text(n)   char(n)                                  CHAR(n) COLLATE NOCASE
//   integer         int                                      INTEGER
//   identity        int IDENTITY(1,1) NOT NULL PRIMARY KEY   INTEGER PRIMARY KEY AUTOINCREMENT
//   money           money                                    DECIMAL(19,4)
//   real            real                                     REAL
//   float, floating point  float                             FLOAT
//   date-time       datetime                                 DATETIME
//   long text       varchar(max)                             TEXT COLLATE NOCASE
//   XML             xml                                      TEXT
//   binary          varbinary(max)                           BLOB
//
// Any other key column gets NOT NULL PRIMARY KEY, any other required column NOT NULL.
// The data set layer maps the SQLite spellings back to FieldType, so they are fixed.
std::string CreateTableStatement(const TableDef& table, SqlDialect dialect);

// CreateTableStatement of every table of AllTables(), in that order.
std::string SchemaScript(SqlDialect dialect);

// Indexes of the embedded database, named ix_<table>_<column>, each ending with ";\n".
// They change no result, only spare full scans in the server's lookups (open table
// sales, clients and sellers by name, active products, a sale's items and payments).
// Empty for Mssql: the back-office database keeps its own indexes.
std::vector<std::string> IndexStatements(SqlDialect dialect);

}  // namespace norvane::tables
