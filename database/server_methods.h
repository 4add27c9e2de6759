// TServerMethods1: the method class of the remote-call host. One instance serves one
// client session: it owns the session's two database connections and every query
// object, and the order service's and catalogue's routines are its methods. An instance
// is used by one thread at a time (its session's), so nothing in it is locked, except
// Interrupt.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "console_seam/console_seam.h"
#include "dataset/dataset.h"
#include "provider/dataset_provider.h"
#include "rtl/ustring.h"

namespace norvane {

// Where an instance finds its settings and its console.
struct SessionEnvironment {
  std::string program_folder;  // folder of Configurar.txt and the option marker files
  ConsoleSeam* console = nullptr;
  // How long a request's answer is kept for a resend of it (ResendWindowSeconds= in
  // Servidor.txt); 0: resends are run like any request.
  int resend_window_seconds = 600;
};

// What the order service's resend guard (order_service/resend_guard.h) knows on behalf of
// one instance.
struct ResendState {
  uint64_t looked_at_open = 0;  // ADOConnection1.Opens() when the table was looked for
  bool table_present = false;
  int64_t unconfirmed_row = 0;  // the row of the last answer given, not known received; 0: none
  bool heard = false;           // that answer is known received, not yet marked in the table
  int64_t last_purge = 0;       // when rows past the window were last deleted (Unix seconds)
  // Why marking an answer received found the database unusable, for the next call to fail
  // with; empty: nothing waits.
  std::string failure;
};

// The folder of the running program file.
std::string ProgramFolder();

using provider::TDataSetProvider;

class TServerMethods1 {
 public:
  explicit TServerMethods1(SessionEnvironment env);
  ~TServerMethods1();
  TServerMethods1(const TServerMethods1&) = delete;
  TServerMethods1& operator=(const TServerMethods1&) = delete;

  // Creates an instance the way the host does for a new session: the components, then the
  // creation routine. An error of the creation routine is shown to the operator (see
  // ShowFault) and the instance goes into service anyway; its remote methods run the
  // creation routine again before anything else until it succeeds.
  static std::unique_ptr<TServerMethods1> Create(SessionEnvironment env);

  // The creation routine: reloads Configurar.txt from the program's folder into the
  // driver connection's parameter list, reopens the connection and writes Label2
  // ("Conectado" / "Não Conectado"). Errors propagate to the caller.
  void DSServerModuleCreate();

  // Runs the work of one remote method. First the instance recovers from what failed
  // before: a creation routine that failed runs again (its error is the call's error), and
  // a connection whose database was lost is closed, so that its next use reaches the
  // database afresh at the place its settings name. A connection lost during the work is
  // shown to the operator and closed when the work ends, however it ends.
  template <class Work>
  decltype(auto) Serve(Work&& work) {
    Recover();
    struct CloseLostAtEnd {
      TServerMethods1& self;
      ~CloseLostAtEnd() { self.CloseLostConnections(); }
    } close_lost{*this};
    return std::forward<Work>(work)();
  }

  // Shows why a connection cannot be used in the console's error box, once per cause in a
  // console (whichever session meets it) while the cause lasts: the connection it was shown
  // for opening again ends it, and a cause that comes back later is shown again.
  // `connection` names the connection. Any thread.
  void ShowFault(const std::string& connection, const std::string& message);

  // Catalogue methods. Both re-read the active products and answer
  // "OK - Faça o sincronismo novamente"; their parameters are not used. EchoString shows the
  // product count in Label3. The statement they place in qryProdutos stays there and is
  // what the product provider serves next.
  UString EchoString(const UString& Value, const UString& QTD);
  UString AtualizarBD(const UString& Value, double Qtd);
  // The timer's routine, run when a client calls it as a remote method (a session's thread
  // runs no timer of its own): Label5 tells whether qryProdutos was open, then all products
  // are counted into Label3.
  void Timer1Timer();

  // The provider interface, as a session's clients call it. Provider names compare without
  // regard to letter case; a name that is not one of the seven exported providers raises
  // "Provider not exported: <name>".
  // The names of the exported providers sorted without regard to case, joined by commas.
  UString AS_GetProviderNames();
  provider::FetchResult AS_GetRecords(UStringView ProviderName, int32_t Count, int32_t Options,
                                      UStringView CommandText);
  provider::ApplyResult AS_ApplyUpdates(UStringView ProviderName, std::string_view Delta,
                                        int32_t MaxErrors);
  std::string AS_RowRequest(UStringView ProviderName, std::string_view Row, int32_t RequestType);
  void AS_Execute(UStringView ProviderName, UStringView CommandText);
  // The query objects have no parameters and the providers no data-request handler: both
  // answer null (after checking the provider's name).
  void AS_GetParams(UStringView ProviderName);
  void AS_DataRequest(UStringView ProviderName);
  TDataSetProvider& FindProvider(UStringView name);
  // The seven providers, in creation order.
  std::vector<TDataSetProvider*> Providers();

  // Lets both connections give back cached memory while the session waits for its client.
  void ReleaseIdleMemory() {
    FDConnection1.ReleaseMemory();
    ADOConnection1.ReleaseMemory();
  }

  // Makes the call running on this instance fail without committing (data::Connection::
  // Interrupt on both connections): the instance serves no more calls. The one member that
  // may be called from another thread while a call runs.
  void Interrupt() {
    FDConnection1.Interrupt();
    ADOConnection1.Interrupt();
  }

  const SessionEnvironment& Environment() const { return env_; }
  ResendState& Resend() { return resend_; }
  ConsoleSeam& Console() const { return *env_.console; }

  // Components, in the order an instance creates them.
  data::Connection FDConnection1;
  std::vector<UString> FDConnection1Params;  // the driver connection's parameter list
  data::Query qryProdutos;
  TDataSetProvider dspProduto;
  data::Query QryVenda;
  TDataSetProvider dspVenda;
  data::Query qryGrupos;
  TDataSetProvider dspGrupos;
  data::Query QryVendaDados;
  TDataSetProvider dspVendaDados;
  data::Query qryClientes;
  TDataSetProvider dspClientes;
  data::Query qryFormaPGTO;
  TDataSetProvider dspFormaPGTO;
  data::Query qryParcelas;
  TDataSetProvider dspParcelas;
  data::Query UsuarioFD;
  data::Query TabParametros;
  data::Query CFOP;
  data::Query CadFunc;
  data::Query TabFormas;
  data::Query TabPagamentos;
  data::Query CodCli;
  data::Connection ADOConnection1;
  std::string ADOConnection1ConnectionString = "FILE NAME=Pelko.udl";
  data::Query Usuario;
  data::Query CadCliFornec;
  data::Query QryVendaADO;
  data::Query QryVendaDadosADO;
  data::Query VendaInserir;
  data::Query VendaDadosInserir;
  data::Query TabPagamentosADO;
  // ADOConnection1.Opens() when the order command last found every declared column of
  // qryProdutos in Cad_Prod; 0 when never (see order_command.cpp).
  uint64_t product_columns_checked_at = 0;
  // The same for QryVendaADO's declared columns in Venda.
  uint64_t open_sales_columns_checked_at = 0;

  // Every query object of the instance, in creation order (for tests and tools).
  std::vector<data::Query*> QueryObjects();

 private:
  void Recover();
  // Runs the creation routine; its error is shown (ShowFault) and raised.
  void RunCreation();
  // Shows and closes the connections whose database was lost. Never raises.
  void CloseLostConnections() noexcept;
  // Opens a connection through `open`; its error is shown (ShowFault) and raised naming the
  // connection, and a success ends the connection's shown causes.
  template <class Open>
  std::unique_ptr<data::Backend> OpenShowingFaults(const data::Connection& connection, Open open);

  // The active products counted into qryProdutos, read again only when the database may
  // have changed (see CountActiveProducts).
  int CountActiveProducts();
  struct KeptCount {
    bool valid = false;
    uint64_t opens = 0;    // FDConnection1.Opens() when counted
    uint64_t version = 0;  // the connection's data version before counting
    int count = 0;
  };

  SessionEnvironment env_;
  ResendState resend_;
  KeptCount active_products_;
  bool created_ = false;  // the creation routine's last run succeeded
};

}  // namespace norvane
