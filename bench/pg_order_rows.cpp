/*
 * Fills a PostgreSQL demo database for the order benchmarks and writes single orders to it through
 * ODBC. PopulatePostgreSql works inside one transaction of a data::Backend: it tops up cad_prod
 * with one server-side statement, inserts sales in batches of multi-row statements, pairs each
 * sale's items and payment with the code the server returned, then adds the clients and returns
 * the products and client ids as a Setup. PgFloorRunner owns its own ODBC environment and
 * connection, with autocommit off, and five prepared Statements. Write runs them in a fixed order
 * and ends each order with one commit.
 */
#include "bench/pg_order_rows.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string_view>

#include "dataset/variant.h"
#include "rtl/ustring.h"

namespace norvane::bench {
namespace {

using Clock = std::chrono::steady_clock;

// A text as a quoted SQL literal. PostgreSQL gives an unknown-typed literal the type of the
// column it is inserted into, so numbers and date-times go in this form too.
std::string Q(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string Q(double v) {
  // %.15g keeps at most 15 significant digits and drops trailing zeros, so 12.5 becomes '12.5' and
  // 30 becomes '30'. The 40-byte buffer holds any such value, exponent included.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return Q(buf);
}

std::string Q(int64_t v) { return Q(std::to_string(v)); }

// Turns a result cell into text: empty for null and for any kind not listed here.
std::string Text(const data::Variant& v) {
  if (v.IsNull()) return {};
  if (v.IsText()) return Utf8(v.Text());
  if (v.IsInt()) return std::to_string(v.Int());
  if (v.IsDouble()) return Q(v.Double());
  return {};
}

// Text that does not start with a number makes std::stoll throw std::invalid_argument, and that
// aborts the surrounding fill. A double is truncated toward zero.
int64_t Int(const data::Variant& v) {
  if (v.IsInt()) return v.Int();
  if (v.IsDouble()) return static_cast<int64_t>(v.Double());
  if (v.IsText()) return std::stoll(Utf8(v.Text()));
  return 0;
}

double Real(const data::Variant& v) {
  if (v.IsDouble()) return v.Double();
  if (v.IsInt()) return static_cast<double>(v.Int());
  if (v.IsText()) return std::stod(Utf8(v.Text()));
  return 0;
}

// Returns 0 both when the query returns no row and when the first row has no column.
int64_t ScalarOf(data::Backend& db, const std::string& sql) {
  const data::ResultSet r = db.Select(sql, {});
  return r.rows.empty() || r.rows[0].empty() ? 0 : Int(r.rows[0][0]);
}

// Copies of the demo products (every column but the key, the name numbered) until there
// are `products`, made by one statement on the server.
void FillProducts(data::Backend& db, int64_t products) {
  // With no demo products there is nothing to copy, and with enough of them nothing is needed.
  // Both cases leave the table untouched.
  const int64_t demo = ScalarOf(db, "SELECT COUNT(*) FROM cad_prod");
  if (demo == 0 || products <= demo) return;
  std::string columns, values;
  // Lists the columns from the catalog, so the copy follows the live schema. indice is skipped so
  // the server assigns new keys.
  const data::ResultSet info = db.Select(
      "SELECT column_name FROM information_schema.columns WHERE table_schema = "
      "current_schema() AND table_name = 'cad_prod' ORDER BY ordinal_position",
      {});
  for (const auto& row : info.rows) {
    const std::string name = Text(row[0]);
    if (name == "indice") continue;
    if (!columns.empty()) {
      columns += ", ";
      values += ", ";
    }
    columns += "\"" + name + "\"";
    // Each copy's name is the first 30 characters of the original plus the round number, so the
    // copies of one product stay distinct from each other.
    values +=
        name == "descricao" ? "substr(p.descricao, 1, 30) || ' ' || k.n" : "p.\"" + name + "\"";
  }
  // This is a ceiling division. With demo = 10 and products = 31, 21 copies are needed, so rounds
  // = (21 + 9) / 10 = 3. The 3 × 10 cross join is cut by LIMIT 21 to two full rounds plus the
  // first product of round 3.
  const int64_t rounds = (products - demo + demo - 1) / demo;
  // The SELECT reads cad_prod as it was when the statement began, so rows inserted by this
  // statement are never copied again.
  db.Execute("INSERT INTO cad_prod (" + columns + ") SELECT " + values +
                 " FROM generate_series(1, " + std::to_string(rounds) +
                 ") AS k(n), cad_prod AS p ORDER BY k.n, p.indice LIMIT " +
                 std::to_string(products - demo),
             {});
}

// Sales go in batches of this many, each batch one statement per table.
constexpr int64_t kBatch = 500;

}  // namespace

// The transaction makes the fill all or nothing. Any exception rolls it back and is rethrown, so a
// failed fill leaves no partial rows.
Setup PopulatePostgreSql(data::Backend& db, int64_t sales, int64_t clients, int64_t products) {
  Setup s;
  db.BeginTransaction();
  try {
    FillProducts(db, products);
    const data::ResultSet rows =
        db.Select("SELECT indice, descricao, un, precovendar FROM cad_prod ORDER BY indice", {});
    for (const auto& row : rows.rows) {
      Product p;
      p.indice = Int(row[0]);
      p.descricao = Text(row[1]);
      p.un = Text(row[2]);
      p.preco = Real(row[3]);
      // A price of zero or below becomes 10, so every sale total and item value is positive.
      if (p.preco <= 0) p.preco = 10;
      s.products.push_back(std::move(p));
    }
    // Every later step indexes s.products modulo its size, so an empty list has to stop the fill
    // here.
    if (s.products.empty()) throw std::runtime_error("the demo database has no products");

    static constexpr const char* kForms[] = {"CARTAO", "DINHEIRO", "PIX"};
    static constexpr const char* kTipo[] = {"PRAZO", "VISTA", "VISTA"};
    // Each pass covers rows [first, last). For 503 sales that is 0..499 and then 500..502.
    for (int64_t first = 0; first < sales; first += kBatch) {
      const int64_t last = std::min(sales, first + kBatch);
      std::string venda =
          "INSERT INTO venda (cliente, codcli, data, vendedor, descontoreal, totalgeral, "
          "formapgto, status, status2, mesa, valor5, quematende, cfop, cfop1, filial, "
          "horaentrada, dataentrega, comercialliberado, financeiroliberado) VALUES ";
      std::vector<std::string> dates;
      for (int64_t i = first; i < last; ++i) {
        // Spreads the sales evenly over the clients, numbered from 1. clients must not be zero.
        const int64_t client = i % clients + 1;
        char date[32], hora[16];
        // Derives the timestamp from i: month i%12+1, day i%28+1 (so it is valid in every month),
        // hour i%14+9 and minute i%60. The dates vector keeps it so the items and payment use the
        // same value.
        std::snprintf(date, sizeof date, "2023-%02d-%02d %02d:%02d:00.000",
                      static_cast<int>(i % 12) + 1, static_cast<int>(i % 28) + 1,
                      static_cast<int>(i % 14) + 9, static_cast<int>(i % 60));
        std::snprintf(hora, sizeof hora, "%02d:%02d:00", static_cast<int>(i % 14) + 9,
                      static_cast<int>(i % 60));
        dates.emplace_back(date);
        // The second loop must pick the same two products and total for row i, so both loops use
        // the same formulas.
        const Product& p1 = s.products[static_cast<size_t>(i) % s.products.size()];
        const Product& p2 = s.products[static_cast<size_t>(i + 11) % s.products.size()];
        const double total = Round2(p1.preco * 2 + p2.preco);
        // Rows with i%3==0 are the table sales. Over 0..502 that is 0, 3, …, 501, which is 168
        // rows, and each has mesa and valor5 both set to i%40+1. The payment form is i%3 as well,
        // so every table sale gets kForms[0].
        const bool at_table = i % 3 == 0;  // a closed table sale keeps its table number
        const size_t f = static_cast<size_t>(i % 3);
        if (i != first) venda += ",";
        venda += "(" + Q(ClientName(client)) + "," + Q(client) + "," + Q(date) + ",'JOAO','0'," +
                 Q(total) + "," + Q(kForms[f]) + "," +
                 Q(i % 10 == 9 ? "NÃO LIBERADO" : "Faturada") + "," +
                 (at_table ? "'Remoto'," + Q(i % 40 + 1) + "," + Q(i % 40 + 1)
                           : std::string("NULL,NULL,NULL")) +
                 ",'JOAO','5102','Venda','1'," + Q(hora) + "," + Q(date) + ",'Sim','Sim')";
      }
      // RETURNING gives one code per inserted row. A row-count mismatch is thrown as an error,
      // because the pairing that follows would otherwise be misaligned.
      const data::ResultSet codes = db.Select(venda + " RETURNING codigo", {});
      if (static_cast<int64_t>(codes.rows.size()) != last - first)
        throw std::runtime_error("the sales insert returned " + std::to_string(codes.rows.size()) +
                                 " codes for " + std::to_string(last - first) + " rows");
      // The identity hands out rising codes in the order of the rows.
      std::vector<int64_t> codigo;
      for (const auto& row : codes.rows) codigo.push_back(Int(row[0]));
      // After sorting, codigo[k] belongs to row first+k. This holds because the identity hands out
      // rising codes in row order, as the comment above says.
      std::sort(codigo.begin(), codigo.end());

      std::string items =
          "INSERT INTO vendadados (codigovenda, codigoproduto, descricao, quant, valorunit, "
          "valortotal, un, local, data, estoque) VALUES ";
      std::string pays =
          "INSERT INTO pagamentos (numvenda, formapgto, valor, tipo, data, parcelas) VALUES ";
      for (int64_t i = first; i < last; ++i) {
        const size_t k = static_cast<size_t>(i - first);
        const Product& p1 = s.products[static_cast<size_t>(i) % s.products.size()];
        const Product& p2 = s.products[static_cast<size_t>(i + 11) % s.products.size()];
        const double total = Round2(p1.preco * 2 + p2.preco);
        const size_t f = static_cast<size_t>(i % 3);
        const std::string code = Q(codigo[k]), date = Q(dates[k]);
        if (i != first) {
          items += ",";
          pays += ",";
        }
        // Each sale gets two items: p1 with quantity 2 and total Round2(2·p1), and p2 with
        // quantity 1. Their sum can differ from the sale total only by the rounding of the first
        // term.
        items += "(" + code + "," + Q(std::to_string(p1.indice)) + "," + Q(p1.descricao) + ",'2'," +
                 Q(p1.preco) + "," + Q(Round2(p1.preco * 2)) + "," + Q(p1.un) + ",'P1'," + date +
                 ",'*'),(" + code + "," + Q(std::to_string(p2.indice)) + "," + Q(p2.descricao) +
                 ",'1'," + Q(p2.preco) + "," + Q(p2.preco) + "," + Q(p2.un) + ",'P1'," + date +
                 ",'*')";
        // One payment per sale carries the whole total. The type follows the form: the first form
        // is PRAZO and the other two are VISTA.
        pays += "(" + code + "," + Q(kForms[f]) + "," + Q(total) + "," + Q(kTipo[f]) + "," + date +
                ",'1')";
      }
      // The items and payments are sent only after their batch of sales exists, since they
      // reference the returned codes.
      db.Execute(items, {});
      db.Execute(pays, {});
    }

    // New clients are numbered above the highest existing codigo. That lets the SELECT below pick
    // exactly these rows, in insertion order.
    const int64_t first_code = ScalarOf(db, "SELECT COALESCE(MAX(codigo), 0) FROM cli_fornec") + 1;
    // Names are padded to six digits below one million, matching ClientName: n = 42 gives CLIENTE
    // 000042. The ORDER BY n inserts them in number order.
    db.Execute(
        "INSERT INTO cli_fornec (codigo, nome, razaosocial, status, tipo, pessoa, cidade, uf, "
        "consumidorfinal) SELECT " +
            std::to_string(first_code - 1) +
            " + n, c.nome, c.nome, 'Ativo', 'Cliente', 'Física', 'Belo Horizonte', 'MG', 'Sim' "
            "FROM generate_series(1, " +
            std::to_string(clients) +
            ") AS g(n), LATERAL (SELECT 'CLIENTE ' || CASE WHEN n < 1000000 THEN lpad(n::text, "
            "6, '0') ELSE n::text END AS nome) AS c ORDER BY n",
        {});
    const data::ResultSet ids =
        db.Select("SELECT id FROM cli_fornec WHERE codigo >= " + std::to_string(first_code) +
                      " ORDER BY codigo",
                  {});
    // client_ids[k] is the id of client k+1, the one ClientName(k+1) names.
    for (const auto& row : ids.rows) s.client_ids.push_back(Int(row[0]));
    if (static_cast<int64_t>(s.client_ids.size()) != clients)
      throw std::runtime_error("found " + std::to_string(s.client_ids.size()) +
                               " of the clients inserted");
    db.Commit();
  } catch (...) {
    if (db.InTransaction()) db.Rollback();
    throw;
  }
  return s;
}

// ----- the floor -------------------------------------------------------------------------

namespace {

// Gathers every diagnostic record on the handle, starting at record 1 and stopping at the first
// call that fails. Each record's text is appended to `what`, and the result is thrown as one
// runtime_error.
[[noreturn]] void Fail(SQLSMALLINT type, SQLHANDLE handle, const std::string& what) {
  std::string message = what;
  SQLWCHAR state[6] = {}, text[1024] = {};
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  for (SQLSMALLINT i = 1;
       SQL_SUCCEEDED(SQLGetDiagRecW(type, handle, i, state, &native, text,
                                    static_cast<SQLSMALLINT>(std::size(text)), &length));
       ++i) {
    // The length reported can exceed the buffer when the text was truncated, so it is clamped to
    // the 1023 characters actually stored.
    message += ": " + Utf8(std::u16string_view(
                          reinterpret_cast<const char16_t*>(text),
                          std::min<size_t>(static_cast<size_t>(length), std::size(text) - 1)));
  }
  throw std::runtime_error(message);
}

// Any return code other than SQL_SUCCESS or SQL_SUCCESS_WITH_INFO throws with the driver's
// diagnostics.
void Check(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE handle, const std::string& what) {
  if (!SQL_SUCCEEDED(rc)) Fail(type, handle, what);
}

}  // namespace

// A statement prepared once; values are added in order, then Run binds and executes it.
class PgFloorRunner::Statement {
 public:
  Statement(SQLHDBC dbc, const std::string& sql) : sql_(sql) {
    // The SQL is prepared once, as UTF-16, and later Runs reuse the prepared handle.
    Check(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &h_), SQL_HANDLE_DBC, dbc, "allocate statement");
    std::u16string text = U(sql);
    Check(SQLPrepareW(h_, reinterpret_cast<SQLWCHAR*>(text.data()),
                      static_cast<SQLINTEGER>(text.size())),
          SQL_HANDLE_STMT, h_, "prepare " + sql);
  }
  ~Statement() { SQLFreeHandle(SQL_HANDLE_STMT, h_); }
  // Copying is deleted because the object owns the statement handle, and its destructor frees it.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Text(const std::string& v) {
    Param& p = Add(SQL_C_WCHAR, SQL_WVARCHAR);
    p.text = U(v);
    // The column size is at least 1, so an empty text still binds with a nonzero size. The
    // indicator holds the length in bytes, two per UTF-16 unit.
    p.size = std::max<size_t>(p.text.size(), 1);
    p.indicator = static_cast<SQLLEN>(p.text.size() * sizeof(char16_t));
    return *this;
  }
  Statement& Int(int64_t v) {
    Add(SQL_C_SBIGINT, SQL_BIGINT).integer = v;
    return *this;
  }
  Statement& Real(double v) {
    Add(SQL_C_DOUBLE, SQL_DOUBLE).real = v;
    return *this;
  }
  Statement& Null(SQLSMALLINT sql_type) {
    // A null needs no buffer, only the SQL_NULL_DATA indicator, and the SQL type states the
    // column's kind.
    Add(SQL_C_CHAR, sql_type).indicator = SQL_NULL_DATA;
    return *this;
  }
  // Only the date is set. The time fields stay zero from the value-initialised struct. A size of
  // 23 and 3 digits describe a timestamp with milliseconds.
  Statement& Timestamp(int year, int month, int day) {
    Param& p = Add(SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP);
    p.timestamp.year = static_cast<SQLSMALLINT>(year);
    p.timestamp.month = static_cast<SQLUSMALLINT>(month);
    p.timestamp.day = static_cast<SQLUSMALLINT>(day);
    p.size = 23;
    p.digits = 3;
    return *this;
  }

  // Binds the values added since the last run and executes; returns the first column of
  // the first row, 0 when the statement returns none.
  int64_t Run() {
    // Binding is left until Run because adding values can reallocate params_. Pointers bound
    // earlier would then point at freed memory. No value may be added between these binds and
    // SQLExecute.
    for (size_t i = 0; i < params_.size(); ++i) {
      Param& p = params_[i];
      SQLPOINTER value = nullptr;
      SQLLEN length = 0;
      switch (p.c_type) {
        case SQL_C_WCHAR:
          value = p.text.data();
          length = p.indicator;
          break;
        case SQL_C_SBIGINT:
          value = &p.integer;
          break;
        case SQL_C_DOUBLE:
          value = &p.real;
          break;
        case SQL_C_TYPE_TIMESTAMP:
          value = &p.timestamp;
          length = sizeof p.timestamp;
          break;
        default:
          break;
      }
      Check(SQLBindParameter(h_, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, p.c_type,
                             p.sql_type, p.size, p.digits, value, length, &p.indicator),
            SQL_HANDLE_STMT, h_, "bind " + sql_);
    }
    const SQLRETURN rc = SQLExecute(h_);
    // SQL_NO_DATA is accepted, since a statement that touches no rows can report it.
    if (rc != SQL_NO_DATA) Check(rc, SQL_HANDLE_STMT, h_, "execute " + sql_);
    int64_t first = 0;
    SQLSMALLINT columns = 0;
    SQLNumResultCols(h_, &columns);
    // Only statements with a result set are fetched from. An empty result leaves `first` at 0,
    // which Write reads as "no open sale".
    if (columns > 0) {
      if (SQL_SUCCEEDED(SQLFetch(h_))) {
        SQLLEN ind = 0;
        Check(SQLGetData(h_, 1, SQL_C_SBIGINT, &first, 0, &ind), SQL_HANDLE_STMT, h_,
              "read " + sql_);
      }
    }
    // Closing the cursor and resetting the bindings, then clearing the values, makes the next call
    // start again at parameter 1.
    SQLFreeStmt(h_, SQL_CLOSE);
    SQLFreeStmt(h_, SQL_RESET_PARAMS);
    params_.clear();
    return first;
  }

 private:
  struct Param {
    SQLSMALLINT c_type = SQL_C_CHAR, sql_type = SQL_VARCHAR;
    // 19 is the column size used for the integer, double and null bindings, which never change it.
    SQLULEN size = 19;
    SQLSMALLINT digits = 0;
    std::u16string text;
    int64_t integer = 0;
    double real = 0;
    SQL_TIMESTAMP_STRUCT timestamp{};
    SQLLEN indicator = 0;
  };
  Param& Add(SQLSMALLINT c_type, SQLSMALLINT sql_type) {
    Param& p = params_.emplace_back();
    p.c_type = c_type;
    p.sql_type = sql_type;
    return p;
  }

  std::string sql_;
  SQLHSTMT h_ = SQL_NULL_HSTMT;
  std::vector<Param> params_;
};

PgFloorRunner::PgFloorRunner(const std::string& connection_string,
                             const std::vector<Product>& products)
    : products_(products) {
  Check(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_), SQL_HANDLE_ENV, env_,
        "allocate environment");
  SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  Check(SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_), SQL_HANDLE_ENV, env_, "allocate connection");
  std::u16string cs = U(connection_string);
  Check(SQLDriverConnectW(dbc_, nullptr, reinterpret_cast<SQLWCHAR*>(cs.data()),
                          static_cast<SQLSMALLINT>(cs.size()), nullptr, 0, nullptr,
                          SQL_DRIVER_NOPROMPT),
        SQL_HANDLE_DBC, dbc_, "connect");
  // With autocommit off, every statement of a Write stays open until the SQLEndTran at its end, so
  // one order is one transaction.
  Check(SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT,
                          reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
        SQL_HANDLE_DBC, dbc_, "autocommit off");
  // valor5 holds the table number. LIMIT 1 takes any one open sale of that table.
  open_sale_ = std::make_unique<Statement>(
      dbc_, "SELECT codigo FROM venda WHERE status = 'Aberta' AND valor5 = ? LIMIT 1");
  // RETURNING codigo lets Run hand back the new sale's code, which the payments and items
  // reference.
  venda_ = std::make_unique<Statement>(
      dbc_,
      "INSERT INTO venda (cliente, codcli, fonecliente, faxcliente, tipo, data, dataentrega, "
      "datarecolha, vendedor, descontoreal, totalgeral, formapgto, status, status2, "
      "observacao, quematende, cfop, cfop1, filial, mesa, valor5, horaentrada, "
      "previsaosaida, comercialliberado, financeiroliberado, comissaovendedor) "
      "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) RETURNING codigo");
  pay_ = std::make_unique<Statement>(
      dbc_,
      "INSERT INTO pagamentos (numvenda, formapgto, data, valor, parcelas, tipo, ecf) "
      "VALUES (?,?,?,?,?,?,?)");
  item_ = std::make_unique<Statement>(
      dbc_,
      "INSERT INTO vendadados (codigovenda, codigoproduto, un, local, cfop1, data, campo, "
      "sittribut, termo, valorunit, quant, valortotal, pesosacas, descricao, estoque) "
      "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  // COALESCE treats a null stock as 0 before subtracting the quantity sold.
  stock_ = std::make_unique<Statement>(dbc_,
                                       "UPDATE cad_prod SET quantcd = COALESCE(quantcd, 0) - ?, "
                                       "qtdestoque = COALESCE(qtdestoque, 0) - ? WHERE indice = ?");
}

PgFloorRunner::~PgFloorRunner() {
  // Statements are freed before their connection, and the connection before the environment. Any
  // transaction still open is rolled back before disconnecting.
  open_sale_.reset();
  venda_.reset();
  pay_.reset();
  item_.reset();
  stock_.reset();
  SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK);
  SQLDisconnect(dbc_);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
  SQLFreeHandle(SQL_HANDLE_ENV, env_);
}

// Precondition: every item's product index must lie within the products passed to the constructor.
// It is used here without a check.
double PgFloorRunner::Write(const Order& o) {
  static constexpr const char* kForms[] = {"CARTAO", "DINHEIRO", "PIX"};
  static constexpr const char* kTipo[] = {"PRAZO", "VISTA", "VISTA"};
  static constexpr const char* kEcf[] = {"Nao", "Nao", "Sim"};
  static const std::string empty,
      vendedor = "JOAO", cfop = "5102", cfop1 = "Venda", filial = "1", sim = "Sim", local = "P1",
      star = "*", one = "1", obs = "sem cebola", carlos = "CARLOS", aberta = "Aberta",
      nao_liberado = "NÃO LIBERADO", remoto = "Remoto", hora = "12:00:00", saida = "12:40:00";
  // The latency covers every statement and the commit, but not building the Order.
  const auto t0 = Clock::now();
  const std::string cliente = ClientName(o.client), mesa = std::to_string(o.mesa);
  int64_t codigo = 0;
  // A table order first looks for its table's open sale, binding the table number as a double to
  // match valor5. Counter orders, and tables with no open sale, create a new sale.
  if (o.table) codigo = open_sale_->Real(o.mesa).Run();
  if (codigo == 0) {
    Statement& v = *venda_;
    // Values are added in the placeholder order of venda_, 26 in all. Three empty texts fill
    // fonecliente, faxcliente and tipo.
    v.Text(cliente).Int(o.client_id).Text(empty).Text(empty).Text(empty);
    v.Timestamp(2024, 1, 15).Timestamp(2024, 1, 15).Timestamp(2024, 1, 15);
    // A new table sale is stored as Aberta, so the next order at that table finds it and adds its
    // items instead of opening another sale.
    v.Text(vendedor).Real(0).Real(o.total).Text(o.forma).Text(o.table ? aberta : nao_liberado);
    if (o.table) {
      v.Text(remoto);
    } else {
      v.Null(SQL_WVARCHAR);
    }
    v.Text(obs).Text(carlos).Text(cfop).Text(cfop1).Text(filial);
    if (o.table) {
      v.Text(mesa).Real(o.mesa);
    } else {
      v.Null(SQL_WVARCHAR).Null(SQL_DOUBLE);
    }
    v.Text(hora).Text(saida).Text(sim).Text(sim).Real(5);
    codigo = v.Run();
    // Each new sale gets three payment rows, one per form. Only the row matching o.forma carries
    // the total and one installment. If o.forma matches none of them, all three rows carry 0.
    for (size_t f = 0; f < 3; ++f) {
      const bool chosen = std::string_view(kForms[f]) == o.forma;
      Statement& p = *pay_;
      p.Int(codigo).Text(kForms[f]).Timestamp(2024, 1, 15).Real(chosen ? o.total : 0);
      if (chosen) {
        p.Text(one);
      } else {
        p.Null(SQL_WVARCHAR);
      }
      p.Text(kTipo[f]).Text(kEcf[f]).Run();
    }
  }
  for (const Item& it : o.items) {
    const Product& p = products_[it.product];
    // For each item, stock is taken down before the item row is written. Both quantity
    // placeholders take the same amount.
    stock_->Real(it.quant).Real(it.quant).Int(p.indice).Run();
    item_->Int(codigo)
        .Text(std::to_string(p.indice))
        .Text(p.un)
        .Text(local)
        .Text(empty)
        .Timestamp(2024, 1, 15)
        .Text(empty)
        .Text(empty)
        .Text(empty)
        .Real(p.preco)
        .Real(it.quant)
        .Real(Round2(p.preco * it.quant))
        .Real(it.quant)
        .Text(p.descricao)
        .Text(star)
        .Run();
  }
  // The commit ends the order's transaction. If it fails, the error is thrown and no latency is
  // returned.
  Check(SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_COMMIT), SQL_HANDLE_DBC, dbc_, "commit");
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace norvane::bench
