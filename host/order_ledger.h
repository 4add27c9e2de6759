// Orders of many phones and the check that every one of them is in the database exactly
// once: for the load and crash tests of the host. Each phone is given a plan of orders on
// the demo database (demo clients, so that no order registers a client; products among the
// first 12 so that phones sell the same products); afterwards every sale, item, payment
// and stock change is read directly (test_support/direct_sql.h, never through the code under
// test) and
// matched against the plans and the sale codes the answers named.
//
// Header only: the tests that include it link GoogleTest and the test support themselves.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/order_text.h"
#include "rtl/sysutils.h"
#include "test_support/direct_sql.h"
#include "test_support/program_folder.h"
#include "test_support/temp_database.h"

namespace norvane::order_ledger {

using Row = test_support::SqlRow;
using test_support::DirectSql;

// A program folder holding the demo database through the backend of the test's parameter
// (the embedded database natively, or a PostgreSQL database of the test's own), with
// Brazilian regional settings; db_ reaches the database directly.
class LedgerTest : public ::testing::TestWithParam<test_support::Backend> {
 protected:
  explicit LedgerTest(std::string prefix) : prefix_(std::move(prefix)) {}
  void SetUp() override {
    SetFormatSettings(BrazilianFormatSettings());
    folder_.emplace(prefix_ + "-" + test_support::CurrentTestName(), GetParam(),
                    test_support::ProgramFolder::Contents::kDemoData);
    if (!folder_->skip_reason().empty()) GTEST_SKIP() << folder_->skip_reason();
    ASSERT_FALSE(folder_->dir().empty());
    dir_ = folder_->dir();
    db_ = folder_->pg() != nullptr ? DirectSql(folder_->pg()) : DirectSql(folder_->database());
  }
  void TearDown() override {
    db_ = {};
    folder_.reset();
  }

  std::optional<test_support::ProgramFolder> folder_;
  std::filesystem::path dir_;  // the folder
  DirectSql db_;               // the database in it

 private:
  std::string prefix_;
};

constexpr int kHotProducts = 12;  // every order sells among the first 12 products

inline int64_t Int(const DirectSql& db, const std::string& query) {
  const auto rows = db.Rows(query);
  if (rows.empty() || rows[0].empty() || !rows[0][0]) return -1;
  return std::stoll(*rows[0][0]);
}

inline double Real(const std::optional<std::string>& v) { return v ? std::stod(*v) : 0.0; }

inline double Round2(double v) { return std::round(v * 100) / 100; }

struct Product {
  int64_t indice = 0;
  std::string descricao;
  double preco = 0;
  double quant_cd = 0;
  double filiais = 0;  // QuantFilial01 + ... + QuantFilial10
};

struct Item {
  int64_t indice = 0;
  int quant = 0;
};

struct Order {
  int phone = 0;
  int number = 0;
  std::string mesa;  // "" for an order without a table
  std::string cliente;
  std::string id_cliente;
  std::string forma;
  std::vector<Item> items;
  double total = 0;
};

// What the database held before the orders.
struct Before {
  std::map<int64_t, Product> products;
  int64_t vendas = 0, max_codigo = 0, itens = 0, pagamentos = 0, clientes = 0;
};

inline Before ReadBefore(const DirectSql& db) {
  Before b;
  for (const Row& r : db.Rows("SELECT Indice, Descricao, PrecoVendaR, QuantCD, "
                              "COALESCE(QuantFilial01,0)+COALESCE(QuantFilial02,0)+"
                              "COALESCE(QuantFilial03,0)+COALESCE(QuantFilial04,0)+"
                              "COALESCE(QuantFilial05,0)+COALESCE(QuantFilial06,0)+"
                              "COALESCE(QuantFilial07,0)+COALESCE(QuantFilial08,0)+"
                              "COALESCE(QuantFilial09,0)+COALESCE(QuantFilial10,0) "
                              "FROM Cad_Prod ORDER BY Indice")) {
    Product p;
    p.indice = std::stoll(r[0].value_or("0"));
    p.descricao = r[1].value_or("");
    p.preco = Real(r[2]);
    p.quant_cd = Real(r[3]);
    p.filiais = Real(r[4]);
    b.products[p.indice] = p;
  }
  b.vendas = Int(db, "SELECT COUNT(*) FROM Venda");
  b.max_codigo = Int(db, "SELECT COALESCE(MAX(Codigo), 0) FROM Venda");
  b.itens = Int(db, "SELECT COUNT(*) FROM Vendadados");
  b.pagamentos = Int(db, "SELECT COUNT(*) FROM pagamentos");
  b.clientes = Int(db, "SELECT COUNT(*) FROM Cli_fornec");
  return b;
}

// The order text as the mobile application writes it. The observation names the phone
// and the order, so that no two orders of a run have the same text.
inline std::string OrderText(const Order& o, const std::map<int64_t, Product>& products) {
  client::OrderText t;
  t.cliente = o.cliente;
  t.id_cliente = o.id_cliente;
  t.desconto = "0";
  t.valor_total = client::Amount(o.total);
  t.forma = o.forma;
  t.observacao = "carga " + std::to_string(o.phone) + "/" + std::to_string(o.number);
  t.status = "ABERTO";
  t.filial = "1";
  t.mesa = o.mesa;
  t.quem_atende = "CARLOS";
  t.items.clear();
  for (const Item& it : o.items) {
    const Product& p = products.at(it.indice);
    t.items.push_back({"0", std::to_string(p.indice), p.descricao, std::to_string(it.quant),
                       client::Amount(p.preco), client::Amount(Round2(p.preco * it.quant))});
  }
  return t.Utf8Text();
}

// Phone p's orders: even numbers go to its own table (11 + p, so no two phones share a
// table and the demo's open sale of table 05 is never touched), odd numbers have no table.
inline std::vector<Order> PlanOrders(int phone, int count,
                                     const std::map<int64_t, Product>& products) {
  struct Known {
    const char* nome;
    const char* id;
  };
  static constexpr Known kKnown[] = {
      {"Ana Souza", "2"}, {"Carlos Pereira", "3"}, {"Sabor Mineiro", "4"}};
  static constexpr const char* kForms[] = {"CARTAO", "DINHEIRO", "PIX"};
  std::vector<Order> orders;
  for (int k = 0; k < count; ++k) {
    Order o;
    o.phone = phone;
    o.number = k;
    o.mesa = k % 2 == 0 ? std::to_string(11 + phone) : "";
    const Known& who = kKnown[static_cast<size_t>(phone + k) % 3];
    o.cliente = who.nome;
    o.id_cliente = who.id;
    o.forma = kForms[static_cast<size_t>(phone * 7 + k) % 3];
    const int n_items = 1 + (phone + k) % 4;
    for (int j = 0; j < n_items; ++j) {
      Item it;
      it.indice = 1 + (phone * 5 + k * 3 + j * 7) % kHotProducts;
      it.quant = 1 + (phone + k + j) % 3;
      o.items.push_back(it);
    }
    for (const Item& it : o.items) o.total += Round2(products.at(it.indice).preco * it.quant);
    o.total = Round2(o.total);
    orders.push_back(std::move(o));
  }
  return orders;
}

// The sale code an answer names ("Código da venda interna: "), -1 when none.
inline int64_t SaleCode(const std::string& answer) {
  static const std::string kLabel = "Código da venda interna: ";
  const size_t at = answer.find(kLabel);
  if (at == std::string::npos) return -1;
  size_t end = at + kLabel.size();
  int64_t code = 0;
  bool any = false;
  while (end < answer.size() && answer[end] >= '0' && answer[end] <= '9') {
    code = code * 10 + (answer[end++] - '0');
    any = true;
  }
  return any ? code : -1;
}

inline bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A successful answer to an order, naming a sale made after `before`.
inline bool Succeeded(const std::string& answer, const Before& before) {
  return EndsWith(answer, "\r\rEnviado com sucesso!") &&
         answer.find("FALHA AO ENVIAR") == std::string::npos &&
         answer.find("Falha ao inserir") == std::string::npos &&
         SaleCode(answer) > before.max_codigo;
}

// Checks that the database holds every planned order exactly once: plans[p][k] was
// answered with answers[p][k] (every answer must be a success). A phone's table orders
// all go to one sale; every order without a table is a sale of its own. Prints one line
// of totals prefixed with `tag`.
inline void ExpectEveryOrderStoredOnce(const DirectSql& db, const Before& before,
                                       const std::vector<std::vector<Order>>& plans,
                                       const std::vector<std::vector<std::string>>& answers,
                                       const char* tag) {
  std::map<int64_t, std::vector<const Order*>> orders_by_sale;  // from the answers
  int64_t expected_sales = 0, expected_items = 0;
  std::map<int64_t, double> sold;  // by product
  int bad_answers = 0;
  for (size_t p = 0; p < plans.size(); ++p) {
    bool has_table = false;
    std::set<int64_t> table_codes;
    for (size_t k = 0; k < plans[p].size(); ++k) {
      const Order& o = plans[p][k];
      const std::string& answer = answers[p][k];
      if (!Succeeded(answer, before)) {
        if (++bad_answers <= 10) {
          ADD_FAILURE() << "phone " << p << " order " << k << ": " << answer.substr(0, 600);
        }
        continue;
      }
      const int64_t code = SaleCode(answer);
      if (o.mesa.empty()) {
        ++expected_sales;
      } else {
        has_table = true;
        table_codes.insert(code);
      }
      expected_items += static_cast<int64_t>(o.items.size());
      for (const Item& it : o.items) sold[it.indice] += it.quant;
      orders_by_sale[code].push_back(&o);
    }
    if (has_table) ++expected_sales;
    EXPECT_LE(table_codes.size(), 1u) << "phone " << p << "'s table orders went to several sales";
  }
  EXPECT_EQ(bad_answers, 0) << "orders not answered with success";

  const std::string after = " WHERE CodigoVenda > " + std::to_string(before.max_codigo);
  EXPECT_EQ(Int(db, "SELECT COUNT(*) FROM Venda") - before.vendas, expected_sales) << "new sales";
  EXPECT_EQ(
      Int(db, "SELECT COUNT(*) FROM Venda WHERE Codigo > " + std::to_string(before.max_codigo)),
      expected_sales);
  EXPECT_EQ(static_cast<int64_t>(orders_by_sale.size()), expected_sales)
      << "distinct sale codes in the answers";
  EXPECT_EQ(Int(db, "SELECT COUNT(*) FROM Vendadados") - before.itens, expected_items) << "items";
  EXPECT_EQ(Int(db, "SELECT COUNT(*) FROM Vendadados" + after), expected_items);
  EXPECT_EQ(Int(db, "SELECT COUNT(*) FROM pagamentos") - before.pagamentos, 3 * expected_sales)
      << "payments: three per new sale";
  EXPECT_EQ(Int(db, "SELECT COUNT(*) FROM Cli_fornec"), before.clientes) << "no client registered";

  // Every new sale: its rows match the orders that went to it.
  int sale_mismatches = 0;
  auto sale_fault = [&](int64_t code, const std::string& what) {
    if (++sale_mismatches <= 10) ADD_FAILURE() << "sale " << code << ": " << what;
  };
  for (const Row& r : db.Rows("SELECT Codigo, Mesa, Valor5, Status, Status2, FormaPGTO, "
                              "TotalGeral FROM Venda WHERE Codigo > " +
                              std::to_string(before.max_codigo))) {
    const int64_t code = std::stoll(r[0].value_or("0"));
    const auto found = orders_by_sale.find(code);
    if (found == orders_by_sale.end()) {
      sale_fault(code, "no answer named it");
      continue;
    }
    const Order& first = *found->second.front();
    if (r[1].value_or("") != first.mesa) sale_fault(code, "Mesa " + r[1].value_or("<null>"));
    if (!first.mesa.empty()) {
      if (Real(r[2]) != std::stod(first.mesa))
        sale_fault(code, "Valor5 " + r[2].value_or("<null>"));
      if (r[3].value_or("") != "Aberta") sale_fault(code, "Status " + r[3].value_or("<null>"));
      if (r[4].value_or("") != "Remoto") sale_fault(code, "Status2 " + r[4].value_or("<null>"));
    } else if (found->second.size() != 1) {
      sale_fault(code, "an order without a table shares its sale");
    }
    if (r[5].value_or("") != first.forma) sale_fault(code, "FormaPGTO " + r[5].value_or("<null>"));
    if (std::fabs(Real(r[6]) - first.total) > 0.005)
      sale_fault(code, "TotalGeral " + r[6].value_or("<null>"));

    // Items: one row per item of every order of the sale, with its product and quantity.
    std::multiset<std::pair<std::string, double>> want, got;
    for (const Order* o : found->second) {
      for (const Item& it : o->items) want.insert({std::to_string(it.indice), it.quant});
    }
    for (const Row& item :
         db.Rows("SELECT CodigoProduto, Quant FROM Vendadados WHERE CodigoVenda = " +
                 std::to_string(code))) {
      got.insert({item[0].value_or(""), Real(item[1])});
    }
    if (want != got) {
      sale_fault(code, "items: " + std::to_string(got.size()) + " rows, " +
                           std::to_string(want.size()) + " sent");
    }

    // Payments: one row per form; the order's form carries the total.
    std::map<std::string, double> pays;
    int pay_rows = 0;
    for (const Row& p : db.Rows("SELECT FormaPGTO, Valor FROM pagamentos WHERE NumVenda = " +
                                std::to_string(code))) {
      pays[p[0].value_or("")] = Real(p[1]);
      ++pay_rows;
    }
    if (pay_rows != 3 || pays.size() != 3 ||
        pays.count("CARTAO") + pays.count("DINHEIRO") + pays.count("PIX") != 3) {
      sale_fault(code, std::to_string(pay_rows) + " payment rows");
    } else {
      for (const auto& [forma, valor] : pays) {
        const double want_valor = forma == first.forma ? first.total : 0.0;
        if (std::fabs(valor - want_valor) > 0.005) {
          sale_fault(code, "payment " + forma + " " + std::to_string(valor));
        }
      }
    }
  }
  EXPECT_EQ(sale_mismatches, 0);

  // Stock: every unit sold came off QuantCD once, and QtdEstoque is the branches plus
  // QuantCD.
  int64_t sold_total = 0;
  for (const Row& r : db.Rows("SELECT Indice, QuantCD, QtdEstoque FROM Cad_Prod ORDER BY Indice")) {
    const int64_t indice = std::stoll(r[0].value_or("0"));
    const Product& was = before.products.at(indice);
    const double want = was.quant_cd - sold[indice];
    sold_total += static_cast<int64_t>(sold[indice]);
    EXPECT_NEAR(Real(r[1]), want, 1e-6)
        << "QuantCD of product " << indice << ": " << was.quant_cd << " before, " << sold[indice]
        << " sold, so " << (was.quant_cd - Real(r[1])) - sold[indice] << " units unaccounted for";
    EXPECT_NEAR(Real(r[2]), was.filiais + Real(r[1]), 1e-6) << "QtdEstoque of product " << indice;
  }
  if (!db.OnPostgreSql()) {
    EXPECT_EQ(db.Rows("PRAGMA integrity_check").at(0).at(0).value_or(""), "ok");
  }
  std::printf("%s sales=%lld items=%lld payments=%lld units deducted=%lld\n", tag,
              static_cast<long long>(expected_sales), static_cast<long long>(expected_items),
              static_cast<long long>(3 * expected_sales), static_cast<long long>(sold_total));
  std::fflush(stdout);
}

}  // namespace norvane::order_ledger
