/*
 * Builds a deterministic SQLite workload for benchmarking order writes and replays it against the
 * database. Populate seeds an existing database: it copies demo products up to a target count,
 * inserts historical sales and clients in one transaction, then switches the file to WAL. It
 * returns the products and client ids that MakeOrders, SetTotals and OrderText turn into orders
 * and their text. FloorRunner prepares its statements once and writes each order as sale, payment,
 * stock and item rows, timing every write. The SQLite helpers throw std::runtime_error carrying
 * SQLite's message, so Populate must succeed before its result is fed to the other functions.
 */
#include "bench/order_rows.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include "client/order_text.h"

namespace norvane::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Marked noreturn so callers can use it in branches that must not fall through; the text ends with
// the handle's latest SQLite error message.
[[noreturn]] void Fail(sqlite3* db, const std::string& what) {
  throw std::runtime_error(what + ": " + sqlite3_errmsg(db));
}

}  // namespace

// Opens read-write without the create flag, so a wrong path fails instead of producing an empty
// database. The handle is wrapped before rc is checked because SQLite can hand back a handle even
// when opening fails.
Db OpenDb(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) Fail(raw, "open " + path);
  // Writers wait up to 60 seconds for a lock instead of failing at once with SQLITE_BUSY.
  sqlite3_busy_timeout(raw, 60000);
  return db;
}

void Exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // Prefers the message from sqlite3_exec and falls back to the handle's message; it is copied
    // before sqlite3_free releases the buffer.
    const std::string message = err != nullptr ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    throw std::runtime_error(sql + ": " + message);
  }
}

Stmt Prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) !=
      SQLITE_OK) {
    Fail(db, "prepare " + sql);
  }
  return Stmt(raw);
}

// Returns 0 when the query yields no row, which callers cannot tell apart from a real 0.
// Aggregates such as COUNT or MAX always return a row.
int64_t ScalarInt(sqlite3* db, const std::string& sql) {
  Stmt s = Prepare(db, sql);
  if (sqlite3_step(s.get()) != SQLITE_ROW) return 0;
  return sqlite3_column_int64(s.get(), 0);
}

// Runs a statement that returns no rows and makes it ready for the next binding.
void Run(sqlite3* db, sqlite3_stmt* s) {
  // Clearing bindings resets every parameter to NULL, so a parameter left unbound on the next use
  // cannot inherit the previous row's value.
  if (sqlite3_step(s) != SQLITE_DONE) Fail(db, std::string("step ") + sqlite3_sql(s));
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
}

// Whole quantities print without decimals, e.g. 2.0 gives "2", while 0.5 goes through Amount.
std::string Quantity(double v) {
  if (v == std::floor(v)) return std::to_string(static_cast<int64_t>(v));
  return norvane::client::Amount(v);
}

std::string ClientName(int64_t n) {
  char buf[32];
  // Pads to six digits, e.g. 42 gives "CLIENTE 000042"; this name links sales, clients and order
  // text.
  std::snprintf(buf, sizeof buf, "CLIENTE %06lld", static_cast<long long>(n));
  return buf;
}

// Rounds to cents, e.g. 3.14159 → 314.159 → 314 → 3.14.
double Round2(double v) { return std::round(v * 100) / 100; }

// Deterministic: the same arguments always produce the same orders. client_ids needs at least
// `clients` entries, and both clients and products must be positive because they are used as
// moduli.
std::vector<Order> MakeOrders(int64_t count, int64_t clients,
                              const std::vector<int64_t>& client_ids, size_t products) {
  static constexpr const char* kForms[] = {"PIX", "DINHEIRO", "CARTAO"};
  static constexpr double kQuant[] = {1, 2, 1, 3, 0.5};
  std::vector<Order> orders;
  orders.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    Order o;
    o.table = i % 2 == 0;
    // Even indexes are table orders, and tables cycle 1..40: i=0 gives table 1, i=2 table 2, and
    // i=80 table 1 again. FloorRunner then adds to table 1's open sale.
    o.mesa = o.table ? static_cast<int>((i / 2) % 40) + 1 : 0;
    // Multiplying by 7919 spreads consecutive orders over different clients instead of walking
    // them in sequence.
    o.client = (i * 7919) % clients + 1;
    o.client_id = client_ids[static_cast<size_t>(o.client - 1)];
    o.forma = kForms[i % 3];
    for (size_t k = 0; k < 5; ++k) {
      Item it;
      // Example with i=1 and 100 products: items 5, 12, 19, 26, 33, with quantities kQuant[1..5
      // mod 5] = 2, 1, 3, 0.5, 1.
      it.product = (static_cast<size_t>(i) * 5 + k * 7) % products;
      it.quant = kQuant[(static_cast<size_t>(i) + k) % 5];
      o.items.push_back(it);
    }
    orders.push_back(std::move(o));
  }
  return orders;
}

void SetTotals(std::vector<Order>& orders, const std::vector<Product>& products) {
  for (Order& order : orders) {
    double total = 0;
    // Each line is rounded before summing, so the total equals the sum of the rounded line totals
    // that OrderText and FloorRunner store.
    for (const Item& it : order.items) total += Round2(products[it.product].preco * it.quant);
    order.total = Round2(total);
  }
}

// Requires SetTotals to have run first, since valor_total comes from o.total. Counter orders get
// an empty table field.
std::string OrderText(const Order& o, const std::vector<Product>& products) {
  using norvane::client::Amount;
  norvane::client::OrderText t;
  t.cliente = ClientName(o.client);
  t.id_cliente = std::to_string(o.client_id);
  t.desconto = "0";
  t.valor_total = Amount(o.total);
  t.forma = o.forma;
  t.observacao = "sem cebola";
  t.status = "ABERTO";
  t.filial = "1";
  t.mesa = o.table ? std::to_string(o.mesa) : "";
  t.quem_atende = "CARLOS";
  t.items.clear();
  for (const Item& it : o.items) {
    const Product& p = products[it.product];
    t.items.push_back({"0", std::to_string(p.indice), p.descricao, Quantity(it.quant),
                       Amount(p.preco), Amount(Round2(p.preco * it.quant))});
  }
  return t.Utf8Text();
}

// ----- set-up ----------------------------------------------------------------------------

namespace {

// Copies of the demo products (every column but the key, the name numbered) until there
// are `products`.
void FillProducts(sqlite3* h, int64_t products) {
  // With no demo rows there is nothing to copy. When the table already holds `products` rows,
  // nothing is added or removed.
  const int64_t demo = ScalarInt(h, "SELECT COUNT(*) FROM Cad_Prod");
  if (demo == 0 || products <= demo) return;
  std::string columns, values;
  {
    Stmt info = Prepare(h, "PRAGMA table_info(Cad_Prod)");
    while (sqlite3_step(info.get()) == SQLITE_ROW) {
      const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(info.get(), 1));
      // The key column is left out so each copy receives a new Indice.
      if (name == "Indice") continue;
      if (!columns.empty()) {
        columns += ", ";
        values += ", ";
      }
      columns += "\"" + name + "\"";
      // Descriptions are cut to 30 characters and suffixed with the round number, so copies stay
      // distinct: round 2 of "CAFE" reads "CAFE 2".
      values +=
          name == "Descricao" ? "substr(p.Descricao, 1, 30) || ' ' || k.n" : "p.\"" + name + "\"";
    }
  }
  // Ceiling of (products - demo) / demo. With demo=40 and products=100, (60+39)/40 = 2 rounds give
  // 80 candidate rows.
  const int64_t rounds = (products - demo + demo - 1) / demo;
  Exec(h, "BEGIN");
  // Cross-joins the round numbers with a snapshot of the demo rows. ORDER BY fills earlier rounds
  // first, and LIMIT stops at exactly products - demo new rows, 60 in the example.
  Exec(h, "INSERT INTO Cad_Prod (" + columns + ") SELECT " + values +
              " FROM (WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < " +
              std::to_string(rounds) + ") SELECT n FROM k) AS k, (SELECT * FROM Cad_Prod) AS p" +
              " ORDER BY k.n, p.Indice LIMIT " + std::to_string(products - demo));
  Exec(h, "COMMIT");
}

}  // namespace

Setup Populate(const std::string& path, int64_t sales, int64_t clients, int64_t products) {
  Db db = OpenDb(path);
  sqlite3* h = db.get();
  // Durability is traded for load speed; a negative cache_size is in KiB, so 262144 KiB gives a
  // 256 MiB cache.
  Exec(h, "PRAGMA journal_mode=DELETE");
  Exec(h, "PRAGMA synchronous=OFF");
  Exec(h, "PRAGMA cache_size=-262144");

  Setup s;
  // Runs before the products are read so the copies are part of s.products.
  FillProducts(h, products);
  {
    Stmt q = Prepare(h, "SELECT Indice, Descricao, UN, PrecoVendaR FROM Cad_Prod ORDER BY Indice");
    while (sqlite3_step(q.get()) == SQLITE_ROW) {
      Product p;
      p.indice = sqlite3_column_int64(q.get(), 0);
      p.descricao = reinterpret_cast<const char*>(sqlite3_column_text(q.get(), 1));
      const unsigned char* un = sqlite3_column_text(q.get(), 2);
      p.un = un != nullptr ? reinterpret_cast<const char*>(un) : "";
      p.preco = sqlite3_column_double(q.get(), 3);
      // Non-positive prices become 10 so generated totals are never zero or negative.
      if (p.preco <= 0) p.preco = 10;
      s.products.push_back(std::move(p));
    }
  }
  if (s.products.empty()) throw std::runtime_error("the demo database has no products");

  // All sales, items, payments and clients go into one transaction, committed at the end.
  Exec(h, "BEGIN");
  Stmt venda = Prepare(h,
                       "INSERT INTO Venda (Cliente, CodCli, Data, Vendedor, DescontoReal, "
                       "TotalGeral, FormaPGTO, Status, Status2, Mesa, Valor5, QuemAtende, CFOP, "
                       "CFOP1, Filial, HoraEntrada, DataEntrega, ComercialLiberado, "
                       "FinanceiroLiberado) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  Stmt item = Prepare(h,
                      "INSERT INTO Vendadados (CodigoVenda, CodigoProduto, Descricao, Quant, "
                      "ValorUnit, ValorTotal, UN, Local, Data, Estoque) "
                      "VALUES (?,?,?,?,?,?,?,?,?,?)");
  Stmt pay = Prepare(h,
                     "INSERT INTO pagamentos (NumVenda, FormaPGTO, Valor, Tipo, Data, Parcelas) "
                     "VALUES (?,?,?,?,?,?)");
  static constexpr const char* kForms[] = {"CARTAO", "DINHEIRO", "PIX"};
  static constexpr const char* kTipo[] = {"PRAZO", "VISTA", "VISTA"};
  const std::string vendedor = "JOAO", cfop = "5102", cfop1 = "Venda", filial = "1", sim = "Sim",
                    local = "P1", star = "*", one = "1";
  const std::string faturada = "Faturada", nao_liberado = "NÃO LIBERADO", remoto = "Remoto";
  for (int64_t i = 0; i < sales; ++i) {
    const int64_t client = i % clients + 1;
    const std::string cliente = ClientName(client);
    char date[32], hora[16];
    // Each date part follows i, e.g. i=13 gives "2023-02-14 22:13:00.000" and hour "22:13:00".
    std::snprintf(date, sizeof date, "2023-%02d-%02d %02d:%02d:00.000",
                  static_cast<int>(i % 12) + 1, static_cast<int>(i % 28) + 1,
                  static_cast<int>(i % 14) + 9, static_cast<int>(i % 60));
    std::snprintf(hora, sizeof hora, "%02d:%02d:00", static_cast<int>(i % 14) + 9,
                  static_cast<int>(i % 60));
    const std::string data = date, hora_s = hora;
    const Product& p1 = s.products[static_cast<size_t>(i) % s.products.size()];
    const Product& p2 = s.products[static_cast<size_t>(i + 11) % s.products.size()];
    // Two units of p1 plus one of p2; p2 is offset by 11 so the pair differs whenever there are
    // more than 11 products.
    const double total = Round2(p1.preco * 2 + p2.preco);
    const bool at_table = i % 3 == 0;  // a closed table sale keeps its table number
    const std::string mesa = std::to_string(i % 40 + 1);
    const size_t f = static_cast<size_t>(i % 3);

    Binder b(venda.get());
    // The chained bindings must follow the column order of the INSERT; the three NULLs below keep
    // counter sales aligned.
    b.Text(cliente).Int(client).Text(data).Text(vendedor).Real(0).Real(total).Text(kForms[f]);
    // Every tenth sale (i % 10 == 9) is marked not released; none is 'Aberta', so FloorRunner's
    // open-sale lookup never matches seeded rows.
    b.Text(i % 10 == 9 ? nao_liberado : faturada);
    if (at_table) {
      b.Text(remoto).Text(mesa).Real(static_cast<double>(i % 40 + 1));
    } else {
      b.Null().Null().Null();
    }
    b.Text(vendedor).Text(cfop).Text(cfop1).Text(filial).Text(hora_s).Text(data).Text(sim).Text(
        sim);
    Run(h, venda.get());
    // The new sale's rowid links its two item rows and its payment row.
    const int64_t codigo = sqlite3_last_insert_rowid(h);

    const std::string c1 = std::to_string(p1.indice), c2 = std::to_string(p2.indice);
    Binder(item.get())
        .Int(codigo)
        .Text(c1)
        .Text(p1.descricao)
        .Real(2)
        .Real(p1.preco)
        .Real(Round2(p1.preco * 2))
        .Text(p1.un)
        .Text(local)
        .Text(data)
        .Text(star);
    Run(h, item.get());
    Binder(item.get())
        .Int(codigo)
        .Text(c2)
        .Text(p2.descricao)
        .Real(1)
        .Real(p2.preco)
        .Real(p2.preco)
        .Text(p2.un)
        .Text(local)
        .Text(data)
        .Text(star);
    Run(h, item.get());
    // The payment type follows the form: CARTAO is PRAZO, while DINHEIRO and PIX are VISTA.
    Binder(pay.get()).Int(codigo).Text(kForms[f]).Real(total).Text(kTipo[f]).Text(data).Text(one);
    Run(h, pay.get());
  }

  Stmt cli = Prepare(h,
                     "INSERT INTO Cli_fornec (Codigo, Nome, RazaoSocial, Status, Tipo, Pessoa, "
                     "Cidade, UF, ConsumidorFinal) VALUES (?,?,?,?,?,?,?,?,?)");
  // Client codes continue after the highest existing Codigo, so runs against a database that
  // already has clients do not collide.
  const int64_t first_code = ScalarInt(h, "SELECT COALESCE(MAX(Codigo), 0) FROM Cli_fornec") + 1;
  const std::string ativo = "Ativo", cliente_s = "Cliente", fisica = "Física",
                    cidade = "Belo Horizonte", uf = "MG";
  s.client_ids.reserve(static_cast<size_t>(clients));
  for (int64_t n = 1; n <= clients; ++n) {
    const std::string nome = ClientName(n);
    Binder(cli.get())
        .Int(first_code + n - 1)
        .Text(nome)
        .Text(nome)
        .Text(ativo)
        .Text(cliente_s)
        .Text(fisica)
        .Text(cidade)
        .Text(uf)
        .Text(sim);
    Run(h, cli.get());
    // Collected in order, so entry n-1 belongs to ClientName(n), matching how MakeOrders indexes
    // client_ids.
    s.client_ids.push_back(sqlite3_last_insert_rowid(h));
  }
  Exec(h, "COMMIT");
  // Set after COMMIT because the journal mode cannot change inside a transaction. WAL is stored in
  // the file, so later connections such as FloorRunner's also use it.
  Exec(h, "PRAGMA journal_mode=WAL");
  return s;
}

// Truncates any previous file and writes a UTF-8 byte order mark and CRLF lines. Binary mode keeps
// the stream from translating the line endings.
void WriteConfigurar(const std::filesystem::path& file, const std::string& database) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << "\xEF\xBB\xBF"
      << "DriverID=SQLite\r\n"
      << "Database=" << database << "\r\n";
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// The unary plus on Valor5 keeps SQLite from using an index on that column for this term.
const char* const kFloorOpenSale =
    "SELECT Codigo FROM Venda WHERE Status = 'Aberta' AND +Valor5 = ? LIMIT 1";

// Prepares every statement once so each Write only binds and steps them.
FloorRunner::FloorRunner(const std::filesystem::path& database,
                         const std::vector<Product>& products, bool one_transaction)
    : db_(OpenDb(database.string())), products_(products), one_transaction_(one_transaction) {
  sqlite3* h = db_.get();
  open_sale_ = Prepare(h, kFloorOpenSale);
  venda_ = Prepare(h,
                   "INSERT INTO Venda (Cliente, CodCli, FoneCliente, FaxCliente, Tipo, Data, "
                   "DataEntrega, DataRecolha, Vendedor, DescontoReal, TotalGeral, FormaPGTO, "
                   "Status, Status2, Observacao, QuemAtende, CFOP, CFOP1, Filial, Mesa, "
                   "Valor5, HoraEntrada, PrevisaoSaida, ComercialLiberado, FinanceiroLiberado, "
                   "ComissaoVendedor) "
                   "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  pay_ = Prepare(h,
                 "INSERT INTO pagamentos (NumVenda, FormaPGTO, Data, Valor, Parcelas, Tipo, "
                 "ECF) VALUES (?,?,?,?,?,?,?)");
  item_ = Prepare(h,
                  "INSERT INTO Vendadados (CodigoVenda, CodigoProduto, UN, Local, CFOP1, Data, "
                  "Campo, SitTribut, Termo, ValorUnit, Quant, ValorTotal, PesoSacas, "
                  "Descricao, Estoque) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  // ?1 is reused for both stock columns; COALESCE treats a NULL stock as 0 before subtracting.
  stock_ = Prepare(h,
                   "UPDATE Cad_Prod SET QuantCD = COALESCE(QuantCD, 0) - ?1, "
                   "QtdEstoque = COALESCE(QtdEstoque, 0) - ?1 WHERE Indice = ?2");
  // BEGIN IMMEDIATE takes the write lock at the start, so lock waits happen here rather than
  // partway through the order.
  begin_ = Prepare(h, "BEGIN IMMEDIATE");
  commit_ = Prepare(h, "COMMIT");
}

// Returns elapsed milliseconds for one order. When one_transaction_ is false, each statement
// commits on its own.
double FloorRunner::Write(const Order& o) {
  static constexpr const char* kForms[] = {"CARTAO", "DINHEIRO", "PIX"};
  static constexpr const char* kTipo[] = {"PRAZO", "VISTA", "VISTA"};
  static constexpr const char* kEcf[] = {"Nao", "Nao", "Sim"};
  static const std::string empty,
      vendedor = "JOAO", cfop = "5102", cfop1 = "Venda", filial = "1", sim = "Sim", local = "P1",
      star = "*", one = "1", obs = "sem cebola", carlos = "CARLOS", aberta = "Aberta",
      nao_liberado = "NÃO LIBERADO", remoto = "Remoto", date = "2024-01-15 00:00:00.000",
      hora = "12:00:00", saida = "12:40:00";
  sqlite3* h = db_.get();
  const auto t0 = Clock::now();
  if (one_transaction_) Run(h, begin_.get());
  const std::string cliente = ClientName(o.client), mesa = std::to_string(o.mesa);
  int64_t codigo = 0;
  if (o.table) {
    // The table number is bound as a real to match the numeric Valor5 stored with table sales.
    Binder(open_sale_.get()).Real(o.mesa);
    if (sqlite3_step(open_sale_.get()) == SQLITE_ROW) {
      codigo = sqlite3_column_int64(open_sale_.get(), 0);
    }
    // Resets the statement whether or not a row came back, so the next table lookup starts fresh.
    sqlite3_reset(open_sale_.get());
  }
  // A new sale is created for counter orders and for tables without an 'Aberta' sale. Later orders
  // on the same table only add items to it.
  if (codigo == 0) {
    Binder b(venda_.get());
    b.Text(cliente)
        .Int(o.client_id)
        .Text(empty)
        .Text(empty)
        .Text(empty)
        .Text(date)
        .Text(date)
        .Text(date)
        .Text(vendedor)
        .Real(0)
        .Real(o.total)
        .Text(o.forma)
        .Text(o.table ? aberta : nao_liberado);
    if (o.table) {
      b.Text(remoto);
    } else {
      b.Null();
    }
    b.Text(obs).Text(carlos).Text(cfop).Text(cfop1).Text(filial);
    if (o.table) {
      b.Text(mesa).Real(o.mesa);
    } else {
      b.Null().Null();
    }
    b.Text(hora).Text(saida).Text(sim).Text(sim).Real(5);
    Run(h, venda_.get());
    codigo = sqlite3_last_insert_rowid(h);
    // Writes one payment row per form. Only the chosen form carries the total and Parcelas "1". If
    // o.forma matches none of them, all three rows carry 0.
    for (size_t f = 0; f < 3; ++f) {
      const bool chosen = std::string_view(kForms[f]) == o.forma;
      Binder pb(pay_.get());
      pb.Int(codigo).Text(kForms[f]).Text(date).Real(chosen ? o.total : 0);
      if (chosen) {
        pb.Text(one);
      } else {
        pb.Null();
      }
      pb.Text(kTipo[f]).Text(kEcf[f]);
      Run(h, pay_.get());
    }
  }
  for (const Item& it : o.items) {
    const Product& p = products_[it.product];
    // Stock is lowered before each item row is written, once per item, so a product repeated in
    // one order is decremented each time.
    Binder(stock_.get()).Real(it.quant).Int(p.indice);
    Run(h, stock_.get());
    const std::string code = std::to_string(p.indice);
    Binder(item_.get())
        .Int(codigo)
        .Text(code)
        .Text(p.un)
        .Text(local)
        .Text(empty)
        .Text(date)
        .Text(empty)
        .Text(empty)
        .Text(empty)
        .Real(p.preco)
        .Real(it.quant)
        .Real(Round2(p.preco * it.quant))
        .Real(it.quant)
        .Text(p.descricao)
        .Text(star);
    Run(h, item_.get());
  }
  if (one_transaction_) Run(h, commit_.get());
  // The measured time includes BEGIN and COMMIT when the order runs as one transaction.
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace norvane::bench
