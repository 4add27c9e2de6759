// Several server programs on one database: norvane-server processes on ports of their own
// (three on one PostgreSQL database, two on one embedded SQLite file) take the orders of
// phones spread over them. Each phone sends orders of its own (its own texts); two phones on
// different hosts order at the same moment for the same new client, each writing its name
// in another case, and the known clients are named in a case of the phone's own. Each
// phone finally sends its first order again to another host, as a phone that lost the
// answer and reconnected through a load balancer would. Afterwards every sale, item,
// payment, stock change and new client is read from the database directly (sqlite3, or a
// connection of the test's own) and matched against what the phones sent.
//
// Orders per phone come from NORVANE_LOAD_ORDERS (default 6).

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/remote_client.h"
#include "console_seam/console_seam.h"
#include "host/credentials.h"
#include "host/order_ledger.h"
#include "rtl/sysutils.h"
#include "rtl/ustring.h"
#include "test_support/direct_sql.h"
#include "test_support/held_port.h"
#include "test_support/program_folder.h"
#include "test_support/server_process.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using order_ledger::Product;
using order_ledger::Real;
using order_ledger::Round2;
using order_ledger::SaleCode;
using test_support::Backend;
using Row = test_support::SqlRow;

constexpr int kPhones = 8;
constexpr const char* kUser = "carga";
constexpr const char* kPassword = "senha-de-carga";

int OrdersPerPhone() {
  const char* text = std::getenv("NORVANE_LOAD_ORDERS");
  if (text == nullptr || *text == '\0') return 6;
  return std::clamp(std::atoi(text), 1, 200);  // bounded whatever the environment says
}

struct PlannedOrder {
  std::string cliente, id_cliente, forma, observacao, text;
  std::vector<std::pair<int64_t, int>> items;  // product, quantity
  double total = 0;
};

// The known clients of the demo database, each as stored.
constexpr const char* kKnownClients[] = {"Ana Souza", "Carlos Pereira", "Sabor Mineiro"};

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The new client that phones 2m and 2m+1 both order for in their order k.
std::string NewClientName(int phone, int k) {
  char name[64];
  std::snprintf(name, sizeof name, "Freguesa Nova P%02d K%02d", phone / 2, k);
  return name;
}

// Phone p's orders: every third one for a new client shared with its neighbour phone, the
// others for a known client named in upper case (even phones) or lower case (odd ones).
std::vector<PlannedOrder> PlanPhone(int p, int count, const std::map<int64_t, Product>& products) {
  static constexpr const char* kForms[] = {"CARTAO", "DINHEIRO", "PIX"};
  std::vector<PlannedOrder> orders;
  for (int k = 0; k < count; ++k) {
    PlannedOrder o;
    if (k % 3 == 1) {
      o.cliente = NewClientName(p, k);
      if (p % 2 == 1) o.cliente = Upper(o.cliente);
    } else {
      const std::string known = kKnownClients[static_cast<size_t>(p + k) % 3];
      o.cliente = p % 2 == 0 ? Upper(known) : Lower(known);
      o.id_cliente = std::to_string(2 + (p + k) % 3);
    }
    o.forma = kForms[static_cast<size_t>(p * 7 + k) % 3];
    o.observacao = "multi " + std::to_string(p) + "/" + std::to_string(k);
    const int n_items = 1 + (p + k) % 3;
    for (int j = 0; j < n_items; ++j) {
      o.items.emplace_back(1 + (p * 5 + k * 3 + j * 7) % order_ledger::kHotProducts,
                           1 + (p + k + j) % 3);
    }
    client::OrderText t;
    t.cliente = o.cliente;
    t.id_cliente = o.id_cliente;
    t.desconto = "0";
    t.forma = o.forma;
    t.observacao = o.observacao;
    t.status = "ABERTO";
    t.filial = "1";
    t.mesa = "";
    t.quem_atende = "CARLOS";
    t.items.clear();
    for (const auto& [indice, quant] : o.items) {
      const Product& pr = products.at(indice);
      const double line = Round2(pr.preco * quant);
      o.total += line;
      t.items.push_back({"0", std::to_string(indice), pr.descricao, std::to_string(quant),
                         client::Amount(pr.preco), client::Amount(line)});
    }
    o.total = Round2(o.total);
    t.valor_total = client::Amount(o.total);
    o.text = t.Utf8Text();
    orders.push_back(std::move(o));
  }
  return orders;
}

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

class MultiHostTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    SetFormatSettings(BrazilianFormatSettings());
    folder_.emplace("norvane-multi-host", GetParam(),
                    test_support::ProgramFolder::Contents::kDemoData);
    ASSERT_FALSE(folder_->dir().empty());
    if (GetParam() == Backend::Pgsql && folder_->pg() == nullptr) {
      GTEST_SKIP() << folder_->skip_reason();
    }
    db_ = folder_->pg() != nullptr ? test_support::DirectSql(folder_->pg())
                                   : test_support::DirectSql(folder_->database());
  }
  void TearDown() override {
    db_ = {};
    extra_folders_.clear();
    folder_.reset();
  }

  // The rows of a query, read past the code under test's sessions.
  std::vector<Row> Rows(const std::string& sql) const { return db_.Rows(sql); }
  int64_t Int(const std::string& sql) const {
    const std::vector<Row> rows = Rows(sql);
    if (rows.empty() || rows[0].empty() || !rows[0][0]) return -1;
    return static_cast<int64_t>(std::stod(*rows[0][0]));
  }

  // A program folder for host `i` on the database of the first: its settings copied, its
  // own port.
  fs::path HostFolder(int i, uint16_t port) {
    fs::path dir = folder_->dir();
    if (i > 0) {
      extra_folders_.push_back(
          std::make_unique<test_support::TempFolder>("norvane-multi-host-" + std::to_string(i)));
      dir = extra_folders_.back()->path();
      for (const char* file : {"Configurar.txt", "Pelko.udl"}) {
        fs::copy_file(folder_->dir() / file, dir / file, fs::copy_options::overwrite_existing);
      }
    }
    WriteCredentials(dir.string(), kUser, kPassword);
    std::ofstream(dir / OptionMarkerFile(ConsoleOption::CHEstoque)).put('\n');
    std::ofstream(dir / "Porta.txt", std::ios::trunc) << port;
    return dir;
  }

  std::optional<test_support::ProgramFolder> folder_;
  std::vector<std::unique_ptr<test_support::TempFolder>> extra_folders_;
  test_support::DirectSql db_;  // the database, directly
};

TEST_P(MultiHostTest, PhonesSpreadOverSeveralHostsAreEachRecordedOnceWithEveryClientOnce) {
  const int hosts = GetParam() == Backend::Pgsql ? 3 : 2;
  const int per_phone = OrdersPerPhone();

  // ----- before ----------------------------------------------------------------------
  const order_ledger::Before before = order_ledger::ReadBefore(db_);
  const std::map<int64_t, Product>& products = before.products;
  ASSERT_GE(products.size(), static_cast<size_t>(order_ledger::kHotProducts));
  const int64_t sales_before = before.vendas;
  const int64_t items_before = before.itens;
  const int64_t payments_before = before.pagamentos;
  const int64_t clients_before = before.clientes;
  const int64_t highest_code = Int("SELECT MAX(Codigo) FROM Cli_fornec");
  std::map<std::string, int64_t> known_before;
  for (const char* name : kKnownClients) {
    known_before[name] =
        Int("SELECT COUNT(*) FROM Cli_fornec WHERE lower(Nome) = " + Quote(Lower(name)));
  }

  std::vector<std::vector<PlannedOrder>> plans;
  for (int p = 0; p < kPhones; ++p) plans.push_back(PlanPhone(p, per_phone, products));

  // ----- the hosts -------------------------------------------------------------------
  std::vector<std::unique_ptr<test_support::ServerProcess>> servers;
  std::set<uint16_t> ports;
  for (int i = 0; i < hosts; ++i) {
    uint16_t port = 0;
    for (int tries = 0; tries < 20 && (port == 0 || ports.count(port) != 0); ++tries) {
      port = test_support::UnusedPortBelowEphemeralRange();
    }
    ASSERT_TRUE(port != 0 && ports.insert(port).second) << "no free port for host " << i;
    servers.push_back(std::make_unique<test_support::ServerProcess>(NORVANE_SERVER_PROGRAM,
                                                                    HostFolder(i, port), port));
    ASSERT_TRUE(servers.back()->Start())
        << "host " << i << " did not start; see " << servers.back()->log();
  }

  // ----- the phones: phone p on host p % hosts, all of them ordering in step -----------
  std::vector<std::vector<std::string>> answers(kPhones, std::vector<std::string>(per_phone + 1));
  std::vector<std::string> errors(kPhones);
  std::barrier step(kPhones);
  const auto start = Clock::now();
  {
    std::vector<std::thread> phones;
    for (int p = 0; p < kPhones; ++p) {
      phones.emplace_back([&, p] {
        auto& mine = answers[static_cast<size_t>(p)];
        auto call = [&](std::unique_ptr<RemoteClient>& client, uint16_t port,
                        const std::string& text, std::string& answer) {
          try {
            if (!client) {
              client = std::make_unique<RemoteClient>(
                  ClientOptions{"127.0.0.1", port, kUser, kPassword});
            }
            const std::optional<UString> a = client->Call("ReverseString", {U(text)});
            answer = a ? Utf8(*a) : std::string();
          } catch (const std::exception& e) {
            errors[static_cast<size_t>(p)] += std::string(e.what()) + "; ";
          }
        };
        const uint16_t own = servers[static_cast<size_t>(p % hosts)]->port();
        const uint16_t other = servers[static_cast<size_t>((p + 1) % hosts)]->port();
        // The first order's connection is left as it is, as a phone that lost the answer
        // leaves it: the host cannot know that the answer arrived.
        std::unique_ptr<RemoteClient> first, rest, again;
        for (int k = 0; k < per_phone; ++k) {
          step.arrive_and_wait();
          call(k == 0 ? first : rest, own,
               plans[static_cast<size_t>(p)][static_cast<size_t>(k)].text,
               mine[static_cast<size_t>(k)]);
        }
        // The first order again, through another host.
        call(again, other, plans[static_cast<size_t>(p)][0].text,
             mine[static_cast<size_t>(per_phone)]);
      });
    }
    for (std::thread& t : phones) t.join();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& server : servers) EXPECT_EQ(server->Terminate(), 0) << "a host's exit after SIGTERM";
  std::printf("[multi-host] backend=%s hosts=%d phones=%d orders=%d time=%.2f s\n",
              test_support::BackendLabel(GetParam()).c_str(), hosts, kPhones, kPhones * per_phone,
              seconds);

  // ----- every call answered with success; the resend answered as the first time -------
  int64_t expected_items = 0;
  std::map<int64_t, double> sold;
  std::set<std::string> new_clients;
  for (int p = 0; p < kPhones; ++p) {
    EXPECT_EQ(errors[static_cast<size_t>(p)], "") << "phone " << p;
    const auto& mine = answers[static_cast<size_t>(p)];
    for (int k = 0; k < per_phone; ++k) {
      const PlannedOrder& o = plans[static_cast<size_t>(p)][static_cast<size_t>(k)];
      const std::string& a = mine[static_cast<size_t>(k)];
      EXPECT_TRUE(order_ledger::EndsWith(a, "\r\rEnviado com sucesso!") &&
                  a.find("FALHA AO ENVIAR") == std::string::npos &&
                  a.find("Falha ao inserir") == std::string::npos)
          << "phone " << p << " order " << k << ": " << a.substr(0, 600);
      expected_items += static_cast<int64_t>(o.items.size());
      for (const auto& [indice, quant] : o.items) sold[indice] += quant;
      if (o.id_cliente.empty()) new_clients.insert(Lower(o.cliente));
    }
    EXPECT_EQ(mine[static_cast<size_t>(per_phone)], mine[0])
        << "phone " << p << "'s first order sent again through another host";
  }

  // ----- every order stored once, whole ---------------------------------------------
  const int64_t expected_sales = static_cast<int64_t>(kPhones) * per_phone;
  EXPECT_EQ(Int("SELECT COUNT(*) FROM Venda") - sales_before, expected_sales) << "new sales";
  EXPECT_EQ(Int("SELECT COUNT(*) FROM Vendadados") - items_before, expected_items) << "items";
  EXPECT_EQ(Int("SELECT COUNT(*) FROM pagamentos") - payments_before, 3 * expected_sales)
      << "payments: three per sale";
  int faults = 0;
  auto fault = [&](const std::string& what) {
    if (++faults <= 12) ADD_FAILURE() << what;
  };
  for (int p = 0; p < kPhones; ++p) {
    for (int k = 0; k < per_phone; ++k) {
      const PlannedOrder& o = plans[static_cast<size_t>(p)][static_cast<size_t>(k)];
      const std::vector<Row> sale = Rows(
          "SELECT Codigo, FormaPGTO, TotalGeral FROM Venda WHERE "
          "Observacao = " +
          Quote(o.observacao));
      if (sale.size() != 1) {
        fault(o.observacao + ": " + std::to_string(sale.size()) + " sales");
        continue;
      }
      const std::string code = sale[0][0].value_or("");
      if (std::to_string(SaleCode(answers[static_cast<size_t>(p)][static_cast<size_t>(k)])) !=
          code) {
        fault(o.observacao + ": sale " + code + " is not the one its answer named");
      }
      if (sale[0][1].value_or("") != o.forma) fault(o.observacao + ": FormaPGTO");
      if (std::fabs(Real(sale[0][2]) - o.total) > 0.005) fault(o.observacao + ": TotalGeral");
      std::multiset<std::pair<std::string, double>> want, got;
      for (const auto& [indice, quant] : o.items) want.insert({std::to_string(indice), quant});
      for (const Row& r :
           Rows("SELECT CodigoProduto, Quant FROM Vendadados WHERE CodigoVenda = " + code)) {
        got.insert({r[0].value_or(""), Real(r[1])});
      }
      if (want != got) fault(o.observacao + ": its items");
      std::map<std::string, double> pays;
      int pay_rows = 0;
      for (const Row& r :
           Rows("SELECT FormaPGTO, Valor FROM pagamentos WHERE NumVenda = " + code)) {
        pays[r[0].value_or("")] = Real(r[1]);
        ++pay_rows;
      }
      if (pay_rows != 3 || pays.size() != 3) {
        fault(o.observacao + ": " + std::to_string(pay_rows) + " payments");
      } else {
        for (const auto& [forma, valor] : pays) {
          if (std::fabs(valor - (forma == o.forma ? o.total : 0.0)) > 0.005) {
            fault(o.observacao + ": payment " + forma);
          }
        }
      }
    }
  }
  EXPECT_EQ(faults, 0);

  // ----- stock: every unit sold came off QuantCD once ----------------------------------
  for (const Row& r : Rows("SELECT Indice, QuantCD, QtdEstoque FROM Cad_Prod ORDER BY Indice")) {
    const int64_t indice = std::stoll(r[0].value_or("0"));
    const Product& was = products.at(indice);
    EXPECT_NEAR(Real(r[1]), was.quant_cd - sold[indice], 1e-6) << "QuantCD of product " << indice;
    EXPECT_NEAR(Real(r[2]), was.filiais + Real(r[1]), 1e-6) << "QtdEstoque of product " << indice;
  }

  // ----- clients: each new one registered once with the highest code stored before; a
  // known one, whatever the case of its name, never again ------------------------------
  EXPECT_EQ(Int("SELECT COUNT(*) FROM Cli_fornec") - clients_before,
            static_cast<int64_t>(new_clients.size()))
      << "new clients";
  for (const std::string& name : new_clients) {
    const std::vector<Row> rows =
        Rows("SELECT Codigo FROM Cli_fornec WHERE lower(Nome) = " + Quote(name));
    EXPECT_EQ(rows.size(), 1u) << name;
    for (const Row& r : rows) {
      EXPECT_EQ(r[0].value_or(""), std::to_string(highest_code)) << name << "'s code";
    }
  }
  for (const char* name : kKnownClients) {
    EXPECT_EQ(Int("SELECT COUNT(*) FROM Cli_fornec WHERE lower(Nome) = " + Quote(Lower(name))),
              known_before[name])
        << name;
  }
  if (!db_.OnPostgreSql()) {
    EXPECT_EQ(Rows("PRAGMA integrity_check").at(0).at(0).value_or(""), "ok");
  }
  std::printf("[multi-host] sales=%lld items=%lld new clients=%zu\n",
              static_cast<long long>(expected_sales), static_cast<long long>(expected_items),
              new_clients.size());
}

INSTANTIATE_TEST_SUITE_P(Backends, MultiHostTest,
                         ::testing::Values(Backend::Native, Backend::Pgsql),
                         test_support::BackendName);

}  // namespace
}  // namespace norvane
