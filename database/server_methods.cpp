/*
 * Builds one session's method instance. The constructor binds two connections, their query objects
 * and the seven providers, and installs openers that read connection settings at the moment each
 * connection opens. OpenShowingFaults wraps every open: a failure is tagged with the connection's
 * name, shown once per console through a process-wide registry and raised, while a success clears
 * that connection's recorded causes. Create runs the creation routine and swallows its error,
 * leaving created_ false. Serve's Recover then runs the routine again on later calls, after first
 * closing any connection that reports a lost database.
 */
#include "database/server_methods.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "database/connection_settings.h"
#include "database/tables/tables.h"
#include "platform/process.h"
#include "rtl/exception.h"
#include "rtl/sysutils.h"

namespace norvane {

namespace {

using data::Connection;
using data::Query;
using data::UpdateMode;

// Selects the one most recent sale, by descending code, whose status is "Aberta" or "Enviada".
constexpr const char* kOpenSales =
    "Select top 1* from Venda where status like 'Aberta' or status like 'Enviada' order by "
    "codigo DESC";
constexpr const char* kTopClients = "Select TOP 50* from Cli_fornec where status like 'Ativo'";
// Provider options: every provider quotes identifiers; some also let one change touch
// several rows.
constexpr provider::ProviderOptions kMultiRecordProvider{true, true};
constexpr provider::ProviderOptions kPlainProvider{false, true};

constexpr const char* kNoPayments = "Select * from pagamentos where numvenda > 9999999";

// The data-link file named by a connection string of the form "FILE NAME=<file>".
std::string DataLinkFileName(const std::string& connection_string) {
  // Drops the first ten characters whenever the string is longer than the key, without comparing
  // them. For example, "FILE NAME=Pelko.udl" gives "Pelko.udl", while a string of ten characters
  // or fewer is returned whole.
  const std::string key = "FILE NAME=";
  if (connection_string.size() > key.size()) return connection_string.substr(key.size());
  return connection_string;
}

// The causes of faults shown in each console, with the connection each was shown for.
class ShownFaults {
 public:
  // Whether the cause is new to the console (and is now recorded).
  bool Add(const ConsoleSeam* console, const std::string& connection, const std::string& message) {
    std::lock_guard lock(mutex_);
    // try_emplace reports true only for a message not yet recorded for this console. A repeated
    // message keeps the connection it was first recorded with.
    return shown_[console].try_emplace(message, connection).second;
  }
  // The connection opened: its causes are over.
  void Forget(const ConsoleSeam* console, const std::string& connection) {
    std::lock_guard lock(mutex_);
    const auto found = shown_.find(console);
    if (found == shown_.end()) return;
    // Removes only the causes recorded for this connection in this console, so the same message
    // recorded for another connection stays.
    std::erase_if(found->second, [&](const auto& entry) { return entry.second == connection; });
  }

 private:
  std::mutex mutex_;
  std::map<const ConsoleSeam*, std::map<std::string, std::string>> shown_;
};

ShownFaults& Shown() {
  // A single registry shared by every instance in the process, which is why "once per console"
  // holds across sessions. Its mutex covers ShowFault being called from any thread.
  static ShownFaults shown;
  return shown;
}

}  // namespace

std::string ProgramFolder() {
  const std::string exe = platform::ProgramPath();
  // When the program's path is unknown, the current directory stands in as the program folder.
  if (exe.empty()) return std::filesystem::current_path().string();
  return std::filesystem::path(exe).parent_path().string();
}

// dspVenda and dspVendaDados serve the data-link connection's QryVendaADO and QryVendaDadosADO,
// not QryVenda and QryVendaDados. The driver connection finds rows by all of their values
// (WhereAll), the data-link connection by key (WhereKey).
TServerMethods1::TServerMethods1(SessionEnvironment env)
    : FDConnection1("FDConnection1", UpdateMode::WhereAll),
      qryProdutos("qryProdutos", FDConnection1, "Select * from Cad_Prod",
                  &tables::CadProdColumns()),
      dspProduto("dspProduto", qryProdutos, provider::AccessLayer::Driver, kMultiRecordProvider),
      QryVenda("QryVenda", FDConnection1, kOpenSales, &tables::QryVendaColumns()),
      dspVenda("dspVenda", QryVendaADO, provider::AccessLayer::DataLink, kMultiRecordProvider),
      qryGrupos("qryGrupos", FDConnection1, "Select * from Grupos", &tables::GruposColumns()),
      dspGrupos("dspGrupos", qryGrupos, provider::AccessLayer::Driver, kMultiRecordProvider),
      QryVendaDados("QryVendaDados", FDConnection1,
                    "Select top 1* from Vendadados where codigovenda =:PAR1",
                    &tables::QryVendaDadosColumns()),
      dspVendaDados("dspVendaDados", QryVendaDadosADO, provider::AccessLayer::DataLink,
                    kPlainProvider),
      qryClientes("qryClientes", FDConnection1, "Select * from Cli_fornec"),
      dspClientes("dspClientes", qryClientes, provider::AccessLayer::Driver, kMultiRecordProvider,
                  &tables::TableByName("Cli_fornec").columns),
      qryFormaPGTO("qryFormaPGTO", FDConnection1, "select * from tabformas order by formapgto",
                   &tables::TabFormasColumns()),
      dspFormaPGTO("dspFormaPGTO", qryFormaPGTO, provider::AccessLayer::Driver, kPlainProvider),
      qryParcelas("qryParcelas", FDConnection1, "select * from Indiceparcelas",
                  &tables::IndiceparcelasColumns()),
      dspParcelas("dspParcelas", qryParcelas, provider::AccessLayer::Driver, kPlainProvider),
      UsuarioFD("UsuarioFD", FDConnection1, "Select * from cad_usu", &tables::CadUsuColumns()),
      TabParametros("TabParametros", FDConnection1, "Select * from Parametro",
                    &tables::ParametroColumns()),
      CFOP("CFOP", FDConnection1, "Select * from CadCFOP order by codigo",
           &tables::CadCFOPColumns()),
      CadFunc("CadFunc", FDConnection1, "Select * from cad_func order by nome",
              &tables::CadFuncColumns()),
      TabFormas("TabFormas", FDConnection1, "Select * from TabFormas", &tables::TabFormasColumns()),
      TabPagamentos("TabPagamentos", FDConnection1, kNoPayments, &tables::TabPagamentosColumns()),
      CodCli("CodCli", FDConnection1, kTopClients),
      ADOConnection1("ADOConnection1", UpdateMode::WhereKey),
      Usuario("Usuario", ADOConnection1, "Select * from cad_usu", &tables::CadUsuColumns()),
      CadCliFornec("CadCliFornec", ADOConnection1, kTopClients, &tables::CliFornecColumns()),
      QryVendaADO("QryVendaADO", ADOConnection1, kOpenSales, &tables::VendaADOColumns()),
      QryVendaDadosADO("QryVendaDadosADO", ADOConnection1, "Select top 1* from Vendadados",
                       &tables::VendadadosADOColumns()),
      VendaInserir("VendaInserir", ADOConnection1, kOpenSales, &tables::VendaADOColumns()),
      VendaDadosInserir("VendaDadosInserir", ADOConnection1, "Select top 1* from Vendadados",
                        &tables::VendadadosADOColumns()),
      TabPagamentosADO("TabPagamentosADO", ADOConnection1, kNoPayments,
                       &tables::PagamentosADOColumns()),
      env_(std::move(env)) {
  // The parameter gets the value "0" before the query is ever opened.
  QryVendaDados.SetParam("PAR1", data::Variant(u"0"));
  // The driver connection opens with whatever its parameter list holds at that moment.
  FDConnection1.SetOpener([this] {
    return OpenShowingFaults(FDConnection1, [this] {
      // FDConnection1Params is read when the opener runs, so the lines DSServerModuleCreate has
      // just loaded are the ones used.
      return OpenDriverConnection(FDConnection1Params, env_.program_folder);
    });
  });
  // The data-link file is looked up in the working directory and read afresh at every open.
  ADOConnection1.SetOpener([this] {
    return OpenShowingFaults(ADOConnection1, [this] {
      const std::string file = DataLinkFileName(ADOConnection1ConnectionString);
      // The file is resolved against the current directory, not the program folder.
      const std::string path = (std::filesystem::current_path() / file).string();
      return OpenDataLink(ReadDataLinkFile(path));
    });
  });
}

template <class Open>
std::unique_ptr<data::Backend> TServerMethods1::OpenShowingFaults(
    const data::Connection& connection, Open open) {
  const std::string& name = connection.Name();
  try {
    std::unique_ptr<data::Backend> backend = open();
    // A successful open clears this connection's causes in this console, so a fault that comes
    // back later is shown again.
    Shown().Forget(env_.console, name);
    return backend;
  } catch (const std::exception& e) {
    const std::string tag = "[" + name + "]";
    std::string message = e.what();
    // The tag is added only when it is missing. For example, "timeout" becomes "[FDConnection1]
    // timeout", while a message that already starts with the tag is kept as it is.
    if (message.compare(0, tag.size(), tag) != 0) message = tag + " " + message;
    ShowFault(name, message);
    throw EDatabaseUnavailable(message);
  }
}

void TServerMethods1::ShowFault(const std::string& connection, const std::string& message) {
  // Without a console nothing is recorded, so a console attached later would still be shown the
  // cause.
  if (env_.console == nullptr) return;
  if (Shown().Add(env_.console, connection, message)) env_.console->ShowErrorBox(U(message));
}

void TServerMethods1::Recover() {
  // Lost connections are closed first, so a creation routine that runs again reopens its
  // connection from scratch.
  CloseLostConnections();
  if (!created_) RunCreation();
}

void TServerMethods1::RunCreation() {
  try {
    DSServerModuleCreate();
  } catch (const std::exception& e) {
    // Every creation error is shown under the driver connection's name, whatever raised it.
    ShowFault(FDConnection1.Name(), e.what());
    throw;
  }
}

void TServerMethods1::CloseLostConnections() noexcept {
  for (data::Connection* connection : {&FDConnection1, &ADOConnection1}) {
    try {
      const std::string reason = connection->LostReason();
      // An empty reason means the connection has not lost its database, so it is left open.
      if (reason.empty()) continue;
      connection->Close();
      ShowFault(connection->Name(), reason);
    } catch (...) {
      // Closing touches no database; a console that cannot show the cause shows nothing.
    }
  }
}

TServerMethods1::~TServerMethods1() {
  // Every query object closes with its connection; nothing is written.
  ADOConnection1.Close();
  // The data-link connection is closed first, then the driver connection.
  FDConnection1.Close();
}

std::unique_ptr<TServerMethods1> TServerMethods1::Create(SessionEnvironment env) {
  auto instance = std::make_unique<TServerMethods1>(std::move(env));
  try {
    // If this throws, the fault has already been shown by RunCreation, and created_ stays false.
    instance->RunCreation();
  } catch (const std::exception&) {
    // Shown; the instance goes into service and its next call runs the routine again.
  }
  return instance;
}

void TServerMethods1::DSServerModuleCreate() {
  // Cleared first, so that an error anywhere below leaves the flag false and Recover runs the
  // routine again.
  created_ = false;
  FDConnection1.Close();
  FDConnection1Params.clear();
  std::string folder = env_.program_folder;
  // Makes sure the folder ends in '/': "/opt/app" gives "/opt/app/Configurar.txt", and an empty
  // folder gives "/Configurar.txt".
  if (folder.empty() || folder.back() != '/') folder += '/';
  const std::string path = folder + "Configurar.txt";
  FDConnection1Params = LoadTextFileLines(path);
  // The connection was closed and its list cleared above, so this open starts from the lines just
  // loaded. If it throws, Label2 is not written.
  FDConnection1.Open();
  if (env_.console != nullptr) {
    // Label2 reports whether the connection is connected after Open returns.
    env_.console->SetLabel(ConsoleLabel::Label2,
                           FDConnection1.Connected() ? u"Conectado" : u"Não Conectado");
  }
  created_ = true;
}

// All 21 query objects of both connections, in the order they are created; the providers are not
// included.
std::vector<data::Query*> TServerMethods1::QueryObjects() {
  return {&qryProdutos,     &QryVenda,    &qryGrupos,        &QryVendaDados, &qryClientes,
          &qryFormaPGTO,    &qryParcelas, &UsuarioFD,        &TabParametros, &CFOP,
          &CadFunc,         &TabFormas,   &TabPagamentos,    &CodCli,        &Usuario,
          &CadCliFornec,    &QryVendaADO, &QryVendaDadosADO, &VendaInserir,  &VendaDadosInserir,
          &TabPagamentosADO};
}

}  // namespace norvane
