// The embedded back-office database: a new SQLite file with every table of
// norvane::tables, optionally filled with a small shop-and-restaurant data set for
// demonstrations and tests.
#pragma once

#include <string>

#include "dataset/backend.h"

namespace norvane::demo {

// Creates the SQLite file `path`, which must not exist yet, in WAL journal mode, with every
// table (columns in declared order) and the embedded database's indexes (IndexStatements, and
// the client-name trigram index of ClientNameIndexStatements with its triggers), and the
// server's table of answers given (ResendTableStatements). With
// `with_demo_data` it also inserts the demo rows: products, groups, payment forms,
// instalment plans, staff, clients, one parameter row, one user, two CFOP codes and a few
// sales with items and payments, among them the open sale of table 05. Dates are stored as
// text "YYYY-MM-DD HH:MM:SS.SSS".
//
// Throws norvane::EFCreateError "Cannot create file "<path>". File exists" when the file
// exists (it is left untouched), and with the system's reason for any other file that
// cannot be created; throws norvane::EDatabaseError with SQLite's message when a statement
// fails, after removing the partly built file.
void CreateDatabase(const std::string& path, bool with_demo_data);

// CreateDatabase(path, false): a fresh database with schema and indexes and no rows.
void ApplySchema(const std::string& path);

// The same tables, the server's table of answers given, and with `with_demo_data` the same
// rows, created in the (empty) database `backend` is connected to, in its dialect, inside
// one transaction: all or nothing. Raises EDatabaseError with the database's message when a
// statement fails, or when a table exists already.
void CreateInDatabase(data::Backend& backend, bool with_demo_data);

}  // namespace norvane::demo
