// The rows of an order on a PostgreSQL database, reached through ODBC: the demo database
// filled with stored sales, clients and products as order_rows.h fills the embedded one, and
// a floor that writes an order's very rows with statements prepared once on the driver (the
// ODBC API, no server in between), one transaction per order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/order_rows.h"
#include "dataset/backend.h"
#include "platform/odbc.h"

namespace norvane::bench {

// Fills a PostgreSQL database that holds the demo data, in one transaction of `db`: the
// products copied from the demo ones until there are `products` (no fewer than the demo
// has), `sales` stored, closed sales (2 items and 1 payment each, as Populate writes them)
// and `clients` clients (through the schema's triggers). Rows go in as multi-row inserts
// and statements that make their rows on the server, so that tens of thousands take seconds.
Setup PopulatePostgreSql(data::Backend& db, int64_t sales, int64_t clients, int64_t products);

// The same rows the server writes for an order, with statements prepared once on an ODBC
// connection of its own, the order's statements in one transaction.
class PgFloorRunner {
 public:
  PgFloorRunner(const std::string& connection_string, const std::vector<Product>& products);
  ~PgFloorRunner();
  PgFloorRunner(const PgFloorRunner&) = delete;
  PgFloorRunner& operator=(const PgFloorRunner&) = delete;

  // Writes one order; returns its latency in milliseconds.
  double Write(const Order& o);

  class Statement;

 private:
  const std::vector<Product>& products_;
  SQLHENV env_ = SQL_NULL_HENV;
  SQLHDBC dbc_ = SQL_NULL_HDBC;
  std::unique_ptr<Statement> open_sale_, venda_, pay_, item_, stock_;
};

}  // namespace norvane::bench
