// The rows of an order on the embedded database, written the plain way: the demo database
// filled with stored sales, clients and products, the orders the benchmarks send, the
// request text of each, and a floor that writes an order's very rows with statements
// prepared once (the sqlite3 C API, no server in between). Shared by the order benchmarks.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace norvane::bench {

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// Binds in order; text is bound without a copy, so the strings must outlive the step.
class Binder {
 public:
  explicit Binder(sqlite3_stmt* s) : s_(s) {}
  Binder& Text(const std::string& v) {
    sqlite3_bind_text(s_, ++i_, v.data(), static_cast<int>(v.size()), nullptr);
    return *this;
  }
  Binder& Int(int64_t v) {
    sqlite3_bind_int64(s_, ++i_, v);
    return *this;
  }
  Binder& Real(double v) {
    sqlite3_bind_double(s_, ++i_, v);
    return *this;
  }
  Binder& Null() {
    sqlite3_bind_null(s_, ++i_);
    return *this;
  }

 private:
  sqlite3_stmt* s_;
  int i_ = 0;
};

struct Product {
  int64_t indice = 0;
  std::string descricao, un;
  double preco = 0;
};

struct Item {
  size_t product = 0;  // index into the product list
  double quant = 0;
};

struct Order {
  bool table = false;
  int mesa = 0;           // 1..40 for table orders
  int64_t client = 0;     // 1-based number of a stored client
  int64_t client_id = 0;  // its Cli_fornec.ID
  const char* forma = "PIX";
  std::vector<Item> items;
  double total = 0;
};

struct Setup {
  std::vector<Product> products;
  std::vector<int64_t> client_ids;  // Cli_fornec.ID of "CLIENTE 000001" onwards
};

// A connection to an existing file, waiting up to 60 s for other writers.
Db OpenDb(const std::string& path);
// Runs statements; throws std::runtime_error with SQLite's message.
void Exec(sqlite3* db, const std::string& sql);
Stmt Prepare(sqlite3* db, const std::string& sql);
// The first column of the first row as an integer; 0 when there is no row.
int64_t ScalarInt(sqlite3* db, const std::string& sql);
// Runs a statement that returns no rows and makes it ready for the next binding.
void Run(sqlite3* db, sqlite3_stmt* s);

// A quantity as the phone writes it: whole numbers without decimals.
std::string Quantity(double v);
// "CLIENTE 000042": the name of stored client number n.
std::string ClientName(int64_t n);
double Round2(double v);

// `count` orders, table orders (tables 1..40) and counter orders alternating, 5 items each,
// spread over the products and the stored clients. Totals are left 0 (see SetTotals).
std::vector<Order> MakeOrders(int64_t count, int64_t clients,
                              const std::vector<int64_t>& client_ids, size_t products);
// Sets each order's total from its items' prices.
void SetTotals(std::vector<Order>& orders, const std::vector<Product>& products);
// The request text the mobile application sends for an order.
std::string OrderText(const Order& o, const std::vector<Product>& products);

// Fills a demo database made by demo::CreateDatabase(path, true), in one transaction: the
// products copied from the demo ones until there are `products` (no fewer than the demo
// has), `sales` stored, closed sales (2 items and 1 payment each) and `clients` clients
// (through the schema's triggers, so the client-name index is filled as in use). Leaves the
// file in WAL mode.
Setup Populate(const std::string& path, int64_t sales, int64_t clients, int64_t products);
// Configurar.txt as the command-line tool writes it: UTF-8 with its mark, CR LF lines.
void WriteConfigurar(const std::filesystem::path& file, const std::string& database);

// The open sale of a table. Without statistics the planner would take the Valor5 index,
// which holds every closed sale of that table too (a third of the stored sales share 40
// table numbers); the unary + keeps it on the Status index, which holds the open ones only.
extern const char* const kFloorOpenSale;

// The same rows the server writes for an order, with statements prepared once on a
// connection of its own: each statement committed on its own, or (one_transaction) the
// order's statements between BEGIN IMMEDIATE and COMMIT.
class FloorRunner {
 public:
  FloorRunner(const std::filesystem::path& database, const std::vector<Product>& products,
              bool one_transaction = false);
  // Writes one order; returns its latency in milliseconds.
  double Write(const Order& o);

 private:
  Db db_;
  const std::vector<Product>& products_;
  bool one_transaction_;
  Stmt open_sale_, venda_, pay_, item_, stock_, begin_, commit_;
};

}  // namespace norvane::bench
