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

// The embedded database's trigram index of client names, which lets the client lookup
// (see order_service/client_lookup.h) read a few candidate rows instead of all of them:
//   - kClientNameIndex, an FTS5 table with the trigram tokenizer (columns Nome and
//     RazaoSocial, rowid = Cli_fornec.ID, case folded, detail=none: which rows hold a
//     trigram, not where). It holds its own copy of both names.
//   - kClientTrigramCounts (Trigrama COLLATE NOCASE, Ocorrencias): how often each trigram
//     occurs in the names, so that the lookup can ask the index for its rarest trigrams.
//     The counts only steer that choice; names longer than the 255 positions below are
//     counted up to there.
//   - kClientTrigramPositions: the numbers 1 to 255 (the longest Nome), from which the
//     triggers cut the trigrams of a name.
// Triggers on Cli_fornec keep both current: a row inserted, deleted, or updated in ID,
// Nome or RazaoSocial is indexed and counted again. (A row that INSERT OR REPLACE removes
// fires no delete trigger while recursive triggers are off: the new row replaces it in the
// index all the same, and its old trigrams merely stay counted.) The statements also index
// and count the rows already present, so they can be run on an existing database. Empty for
// Mssql.
inline constexpr const char* kClientNameIndex = "Cli_fornec_nomes";
inline constexpr const char* kClientTrigramCounts = "Cli_fornec_trigramas";
inline constexpr const char* kClientTrigramPositions = "Cli_fornec_posicoes";
std::vector<std::string> ClientNameIndexStatements(SqlDialect dialect);

// The server's own table of answers given (see order_service/resend_guard.h), which is not
// part of the back office: a request that comes again before its answer is known to have
// reached the phone is answered from here instead of being run twice.
//   Codigo    identity
//   Resumo    SHA-256 of the request text (UTF-8), 64 lowercase hexadecimal digits
//   Resposta  the answer given, whole
//   Momento   when it was given, in seconds since 1970-01-01 UTC
//   Recebida  1 once the answer is known to have reached the phone, else 0
// with an index on Resumo and one on Momento. The statements create the table and its
// indexes and nothing else, so that they can be run on an existing database; they fail
// where the table already exists.
inline constexpr const char* kResendTable = "NorvaneReenvio";
std::vector<std::string> ResendTableStatements(SqlDialect dialect);

}  // namespace norvane::tables
