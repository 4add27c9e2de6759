// The bulk fill and the floor of the order benchmark on PostgreSQL, on a database of the
// test's own (the cases skip without NORVANE_TEST_PG).
#include "bench/pg_order_rows.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support/pg_database.h"

namespace norvane::bench {
namespace {

using test_support::PgDatabase;

class PgOrderRowsPgsqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    db_ = PgDatabase::Make(PgDatabase::Contents::kDemoData, why);
    if (!db_) GTEST_SKIP() << why;
  }
  int64_t Count(const std::string& sql) const { return std::stoll(db_->Scalar(sql)); }

  std::unique_ptr<PgDatabase> db_;
};

// More sales than one batch of the multi-row inserts, so that the second batch's items and
// payments must find their own sale's code.
TEST_F(PgOrderRowsPgsqlTest, FillsTheAskedRowsAndEachSaleHoldsItsOwnItemsAndPayment) {
  const int64_t demo_sales = Count("SELECT COUNT(*) FROM venda");
  const int64_t demo_items = Count("SELECT COUNT(*) FROM vendadados");
  const int64_t demo_pays = Count("SELECT COUNT(*) FROM pagamentos");
  const int64_t demo_clients = Count("SELECT COUNT(*) FROM cli_fornec");
  const int64_t products = Count("SELECT COUNT(*) FROM cad_prod") * 3 + 1;
  bench::Setup s;
  {
    std::unique_ptr<data::Backend> backend = db_->Open();
    s = PopulatePostgreSql(*backend, 503, 1200, products);
  }

  EXPECT_EQ(Count("SELECT COUNT(*) FROM cad_prod"), products);
  ASSERT_EQ(static_cast<int64_t>(s.products.size()), products);
  EXPECT_EQ(db_->Scalar("SELECT descricao FROM cad_prod WHERE indice = " +
                        std::to_string(s.products.back().indice)),
            s.products.back().descricao);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM venda"), demo_sales + 503);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vendadados"), demo_items + 2 * 503);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pagamentos"), demo_pays + 503);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cli_fornec"), demo_clients + 1200);
  // Every stored sale's two items carry its total, and its payment the same amount.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM venda v WHERE v.cliente LIKE 'CLIENTE %' AND "
                  "(SELECT COUNT(*) FROM vendadados d WHERE d.codigovenda = v.codigo) = 2 AND "
                  "abs((SELECT SUM(valortotal) FROM vendadados d WHERE d.codigovenda = v.codigo) "
                  "- v.totalgeral) < 0.005 AND (SELECT SUM(valor) FROM pagamentos p "
                  "WHERE p.numvenda = v.codigo) = v.totalgeral"),
            503);
  // One stored sale in three was made at a table, and keeps its table number in both columns.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM venda WHERE cliente LIKE 'CLIENTE %' AND "
                  "mesa = CAST(CAST(valor5 AS integer) AS varchar)"),
            168);

  // The client numbers name the rows the benchmark's orders refer to.
  ASSERT_EQ(s.client_ids.size(), 1200u);
  for (const size_t k : {size_t{0}, size_t{41}, size_t{1199}}) {
    EXPECT_EQ(
        db_->Scalar("SELECT nome FROM cli_fornec WHERE id = " + std::to_string(s.client_ids[k])),
        ClientName(static_cast<int64_t>(k) + 1));
  }
}

// The floor writes an order's rows and commits them; a second order at the same table adds
// its items to the table's open sale.
TEST_F(PgOrderRowsPgsqlTest, FloorWritesAnOrdersRowsAndReusesTheTablesOpenSale) {
  bench::Setup s;
  {
    std::unique_ptr<data::Backend> backend = db_->Open();
    s = PopulatePostgreSql(*backend, 10, 20, 0);
  }
  std::vector<Order> orders = MakeOrders(4, 20, s.client_ids, s.products.size());
  SetTotals(orders, s.products);
  orders[2].mesa = orders[0].mesa;
  const int64_t sales = Count("SELECT COUNT(*) FROM venda");
  const int64_t items = Count("SELECT COUNT(*) FROM vendadados");
  const int64_t pays = Count("SELECT COUNT(*) FROM pagamentos");
  const Product& first = s.products[orders[0].items[0].product];
  const std::string stock_sql =
      "SELECT COALESCE(qtdestoque, 0) FROM cad_prod WHERE indice = " + std::to_string(first.indice);
  const double stock = std::stod(db_->Scalar(stock_sql));
  {
    PgFloorRunner floor(db_->connection_string(), s.products);
    for (const Order& o : orders) EXPECT_GT(floor.Write(o), 0.0);
  }
  // Orders 0 and 2 share a table: three new sales, each with one row per payment form.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM venda"), sales + 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pagamentos"), pays + 3 * 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vendadados"), items + 4 * 5);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM venda WHERE status = 'Aberta' AND valor5 = " +
                  std::to_string(orders[0].mesa)),
            1);
  double taken = 0;
  for (const Order& o : orders)
    for (const Item& it : o.items)
      if (s.products[it.product].indice == first.indice) taken += it.quant;
  EXPECT_DOUBLE_EQ(std::stod(db_->Scalar(stock_sql)), stock - taken);
}

}  // namespace
}  // namespace norvane::bench
