// Load test of the remote-call host: 64 clients at once, each on its own session, record
// orders through ReverseString on one embedded database with stock deduction ticked, many
// of them selling the same products. Afterwards every sale, item, payment and stock change
// must be accounted for, read with sqlite3 directly (never through the code under test),
// and no call may have failed.
//
// Orders per client come from NORVANE_LOAD_ORDERS (default 5, the short run for CI; the
// full run is 50). Figures are printed with the prefix "[host-load]"; nothing is checked
// against a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/order_text.h"
#include "client/remote_client.h"
#include "console_seam/recording_console.h"
#include "database/connection_settings.h"
#include "database/demo/demo_database.h"
#include "host/credentials.h"
#include "host/server_container.h"
#include "rtl/sysutils.h"
#include "rtl/ustring.h"
#include "test_support/program_folder.h"
#include "test_support/sqlite_exec.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 64;
constexpr int kHotProducts = 12;  // every order sells among the first 12 products
constexpr const char* kUser = "carga";
constexpr const char* kPassword = "senha-de-carga";

int OrdersPerClient() {
  const char* text = std::getenv("NORVANE_LOAD_ORDERS");
  if (text == nullptr || *text == '\0') return 5;
  const int n = std::atoi(text);
  return std::clamp(n, 1, 1000);  // bounded whatever the environment says
}

// ----- direct database access (sqlite3 only) -------------------------------------------

using Row = test_support::SqlRow;
using test_support::Rows;

int64_t Int(const std::string& path, const std::string& query) {
  const auto rows = Rows(path, query);
  if (rows.empty() || rows[0].empty() || !rows[0][0]) return -1;
  return std::stoll(*rows[0][0]);
}

double Real(const std::optional<std::string>& v) { return v ? std::stod(*v) : 0.0; }

// ----- the orders ----------------------------------------------------------------------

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
  int client = 0;
  int number = 0;
  std::string mesa;  // "" for an order without a table
  std::string cliente;
  std::string id_cliente;
  std::string forma;
  std::vector<Item> items;
  double total = 0;
};

double Round2(double v) { return std::round(v * 100) / 100; }

// The order text as the mobile application writes it.
std::string OrderText(const Order& o, const std::map<int64_t, Product>& products) {
  client::OrderText t;
  t.cliente = o.cliente;
  t.id_cliente = o.id_cliente;
  t.desconto = "0";
  t.valor_total = client::Amount(o.total);
  t.forma = o.forma;
  t.observacao = "carga " + std::to_string(o.client) + "/" + std::to_string(o.number);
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

// Client c's orders: even numbers go to its own table (11 + c, so no two clients share a
// table and the demo's open sale of table 05 is never touched), odd numbers have no table.
// Clients are demo clients, so that no order registers a client.
std::vector<Order> PlanOrders(int client, int count, const std::map<int64_t, Product>& products) {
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
    o.client = client;
    o.number = k;
    o.mesa = k % 2 == 0 ? std::to_string(11 + client) : "";
    const Known& who = kKnown[static_cast<size_t>(client + k) % 3];
    o.cliente = who.nome;
    o.id_cliente = who.id;
    o.forma = kForms[static_cast<size_t>(client * 7 + k) % 3];
    const int n_items = 1 + (client + k) % 4;
    for (int j = 0; j < n_items; ++j) {
      Item it;
      it.indice = 1 + (client * 5 + k * 3 + j * 7) % kHotProducts;
      it.quant = 1 + (client + k + j) % 3;
      o.items.push_back(it);
    }
    for (const Item& it : o.items) o.total += Round2(products.at(it.indice).preco * it.quant);
    o.total = Round2(o.total);
    orders.push_back(std::move(o));
  }
  return orders;
}

// ----- one client's run ----------------------------------------------------------------

struct Outcome {
  std::string answer;  // UTF-8
  std::string error;   // the exception's message when the call failed
  double ms = 0;
  int64_t sale_code = -1;  // from "Código da venda interna: "
};

int64_t SaleCode(const std::string& answer) {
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

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class HostLoadTest : public test_support::DemoProgramFolderTest {
 protected:
  HostLoadTest() : DemoProgramFolderTest("norvane-host-load") {}
  void SetUp() override {
    DemoProgramFolderTest::SetUp();
    if (HasFatalFailure()) return;
    WriteCredentials(dir_.string(), kUser, kPassword);
    console_.SetOption(ConsoleOption::CHEstoque, true);
  }

  RecordingConsole console_;
};

TEST_F(HostLoadTest,
       SixtyFourClientsRecordOrdersAndEverySaleItemPaymentAndStockChangeIsAccountedFor) {
  const int per_client = OrdersPerClient();

  // The state before the load.
  std::map<int64_t, Product> products;
  int64_t venda_before = 0, max_codigo = 0, itens_before = 0, pagamentos_before = 0,
          clientes_before = 0;
  {
    for (const Row& r : Rows(db_,
                             "SELECT Indice, Descricao, PrecoVendaR, QuantCD, "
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
      products[p.indice] = p;
    }
    venda_before = Int(db_, "SELECT COUNT(*) FROM Venda");
    max_codigo = Int(db_, "SELECT COALESCE(MAX(Codigo), 0) FROM Venda");
    itens_before = Int(db_, "SELECT COUNT(*) FROM Vendadados");
    pagamentos_before = Int(db_, "SELECT COUNT(*) FROM pagamentos");
    clientes_before = Int(db_, "SELECT COUNT(*) FROM Cli_fornec");
  }
  ASSERT_GE(products.size(), static_cast<size_t>(kHotProducts));

  std::vector<std::vector<Order>> plan;
  std::vector<std::vector<std::string>> texts;
  for (int c = 0; c < kClients; ++c) {
    plan.push_back(PlanOrders(c, per_client, products));
    std::vector<std::string> t;
    for (const Order& o : plan.back()) t.push_back(OrderText(o, products));
    texts.push_back(std::move(t));
  }

  std::vector<std::vector<Outcome>> outcomes(kClients,
                                             std::vector<Outcome>(static_cast<size_t>(per_client)));
  std::vector<std::string> connect_errors(kClients);
  double seconds = 0;
  {
    TServerContainer1 container(
        HostOptions{dir_.string(), &console_, ReadServerSettings(dir_.string())});
    container.DSTCPServerTransport1.Port = 0;
    container.DSServer1.Start();
    const uint16_t port = container.ListeningPort();
    ASSERT_NE(port, 0);

    // Every client connects and logs in first; the clock starts when all are ready.
    std::barrier ready(kClients + 1);
    std::barrier finished(kClients + 1);
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
      threads.emplace_back([&, c] {
        std::unique_ptr<RemoteClient> client;
        try {
          client =
              std::make_unique<RemoteClient>(ClientOptions{"127.0.0.1", port, kUser, kPassword});
        } catch (const std::exception& e) {
          connect_errors[static_cast<size_t>(c)] = e.what();
        }
        ready.arrive_and_wait();
        for (int k = 0; client && k < per_client; ++k) {
          Outcome& out = outcomes[static_cast<size_t>(c)][static_cast<size_t>(k)];
          const auto t0 = Clock::now();
          try {
            const std::optional<UString> answer = client->Call(
                "ReverseString", {U(texts[static_cast<size_t>(c)][static_cast<size_t>(k)])});
            out.answer = answer ? Utf8(*answer) : std::string();
          } catch (const std::exception& e) {
            out.error = e.what();
          }
          out.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          out.sale_code = SaleCode(out.answer);
        }
        finished.arrive_and_wait();
        client.reset();  // disconnects after every client has finished
      });
    }
    ready.arrive_and_wait();
    const auto start = Clock::now();
    finished.arrive_and_wait();
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& t : threads) t.join();
  }  // the host stops: every session ends and its instance goes

  // ----- figures ---------------------------------------------------------------------
  std::vector<double> latencies;
  for (const auto& per : outcomes) {
    for (const Outcome& o : per) latencies.push_back(o.ms);
  }
  std::sort(latencies.begin(), latencies.end());
  auto percentile = [&](double q) {
    if (latencies.empty()) return 0.0;
    const size_t i = std::min(latencies.size() - 1,
                              static_cast<size_t>(q * static_cast<double>(latencies.size())));
    return latencies[i];
  };
  const double total_orders = static_cast<double>(latencies.size());
  std::printf(
      "[host-load] clients=%d orders/client=%d orders=%.0f time=%.3f s orders/s=%.1f "
      "p50=%.2f ms p99=%.2f ms max=%.2f ms\n",
      kClients, per_client, total_orders, seconds, seconds > 0 ? total_orders / seconds : 0.0,
      percentile(0.50), percentile(0.99), latencies.empty() ? 0.0 : latencies.back());
  std::fflush(stdout);

  // ----- every call succeeded ----------------------------------------------------------
  int failures = 0;
  for (int c = 0; c < kClients; ++c) {
    EXPECT_EQ(connect_errors[static_cast<size_t>(c)], "") << "client " << c << " could not connect";
    for (int k = 0; k < per_client; ++k) {
      const Outcome& o = outcomes[static_cast<size_t>(c)][static_cast<size_t>(k)];
      const bool bad = !o.error.empty() || !EndsWith(o.answer, "\r\rEnviado com sucesso!") ||
                       o.answer.starts_with("FALHA AO ENVIAR") ||
                       o.answer.find("FALHA AO ENVIAR") != std::string::npos ||
                       o.answer.find("Falha ao inserir") != std::string::npos ||
                       o.sale_code <= max_codigo;
      if (bad && ++failures <= 10) {
        ADD_FAILURE() << "client " << c << " order " << k << ": "
                      << (o.error.empty() ? "answer: " + o.answer.substr(0, 600)
                                          : "error: " + o.error);
      }
    }
  }
  EXPECT_EQ(failures, 0) << "calls that failed or answered a failure";
  for (const UString& box : console_.ErrorBoxes()) ADD_FAILURE() << "error box: " << Utf8(box);

  // ----- the expected rows -------------------------------------------------------------
  // A client's table orders all go to one sale (the first inserts it, the others find it
  // open); every order without a table is a sale of its own.
  std::map<int64_t, std::vector<const Order*>> orders_by_sale;  // from the answers
  int64_t expected_sales = 0, expected_items = 0;
  std::map<int64_t, double> sold;  // by product
  for (int c = 0; c < kClients; ++c) {
    const auto& orders = plan[static_cast<size_t>(c)];
    bool has_table = false;
    std::set<int64_t> table_codes;
    for (int k = 0; k < per_client; ++k) {
      const Order& o = orders[static_cast<size_t>(k)];
      const Outcome& out = outcomes[static_cast<size_t>(c)][static_cast<size_t>(k)];
      if (o.mesa.empty()) {
        ++expected_sales;
      } else {
        has_table = true;
        table_codes.insert(out.sale_code);
      }
      expected_items += static_cast<int64_t>(o.items.size());
      for (const Item& it : o.items) sold[it.indice] += it.quant;
      orders_by_sale[out.sale_code].push_back(&o);
    }
    if (has_table) ++expected_sales;
    EXPECT_LE(table_codes.size(), 1u) << "client " << c << "'s table orders went to several sales";
  }

  const std::string after = " WHERE CodigoVenda > " + std::to_string(max_codigo);
  EXPECT_EQ(Int(db_, "SELECT COUNT(*) FROM Venda") - venda_before, expected_sales) << "new sales";
  EXPECT_EQ(Int(db_, "SELECT COUNT(*) FROM Venda WHERE Codigo > " + std::to_string(max_codigo)),
            expected_sales);
  EXPECT_EQ(static_cast<int64_t>(orders_by_sale.size()), expected_sales)
      << "distinct sale codes in the answers";
  EXPECT_EQ(Int(db_, "SELECT COUNT(*) FROM Vendadados") - itens_before, expected_items) << "items";
  EXPECT_EQ(Int(db_, "SELECT COUNT(*) FROM Vendadados" + after), expected_items);
  EXPECT_EQ(Int(db_, "SELECT COUNT(*) FROM pagamentos") - pagamentos_before, 3 * expected_sales)
      << "payments: three per new sale";
  EXPECT_EQ(Int(db_, "SELECT COUNT(*) FROM Cli_fornec"), clientes_before) << "no client registered";

  // Every new sale: its rows match the orders that went to it.
  int sale_mismatches = 0;
  auto sale_fault = [&](int64_t code, const std::string& what) {
    if (++sale_mismatches <= 10) ADD_FAILURE() << "sale " << code << ": " << what;
  };
  for (const Row& r : Rows(db_,
                           "SELECT Codigo, Mesa, Valor5, Status, Status2, FormaPGTO, "
                           "TotalGeral FROM Venda WHERE Codigo > " +
                               std::to_string(max_codigo))) {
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
         Rows(db_, "SELECT CodigoProduto, Quant FROM Vendadados WHERE CodigoVenda = " +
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
    for (const Row& p : Rows(db_, "SELECT FormaPGTO, Valor FROM pagamentos WHERE NumVenda = " +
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

  // Stock: every unit sold came off QuantCD, and QtdEstoque is the branches plus QuantCD.
  int64_t sold_total = 0;
  for (const Row& r :
       Rows(db_, "SELECT Indice, QuantCD, QtdEstoque FROM Cad_Prod ORDER BY Indice")) {
    const int64_t indice = std::stoll(r[0].value_or("0"));
    const Product& before = products.at(indice);
    const double want = before.quant_cd - sold[indice];
    sold_total += static_cast<int64_t>(sold[indice]);
    EXPECT_NEAR(Real(r[1]), want, 1e-6)
        << "QuantCD of product " << indice << ": " << before.quant_cd << " before, " << sold[indice]
        << " sold, so " << (before.quant_cd - Real(r[1])) - sold[indice]
        << " units unaccounted for";
    EXPECT_NEAR(Real(r[2]), before.filiais + Real(r[1]), 1e-6)
        << "QtdEstoque of product " << indice;
  }
  std::printf("[host-load] sales=%lld items=%lld payments=%lld units deducted=%lld\n",
              static_cast<long long>(expected_sales), static_cast<long long>(expected_items),
              static_cast<long long>(3 * expected_sales), static_cast<long long>(sold_total));
}

}  // namespace
}  // namespace norvane
