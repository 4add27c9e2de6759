// The payment form, instalment and setting tables: TabFormas (payment forms, named by
// FormaPGTO), Indiceparcelas (instalment plans), Parametro (system parameters) and
// CadCFOP (fiscal operation codes).
#include "database/tables/column_entry.h"

namespace norvane::tables::detail {
namespace {

// One column per line, as the table lists them.
// clang-format off
constexpr ColumnEntry kTabFormas[] = {
    Text("FormaPGTO", 150).Key(),
    Text("DRE", 3),
    Text("Tipo", 7),
    Money("Valor"),
    Text("Executar", 150),
    Text("Desconsiderar", 5),
    Text("Conta", 30),
    Text("Caixa", 30),
};

constexpr ColumnEntry kIndiceparcelas[] = {
    Text("Indice", 100),
    Integer("Parcelas"),
    Real("Juros"),
    Integer("Dias"),
    Integer("DiasInicio"),
};

// Neighbouring columns of one type share an entry, names separated by ", ".
constexpr ColumnEntry kParametro[] = {
    Identity("ID"),
    Text("Cliente, Fornecedor, Produtos, CFOP, NCM, SitTributaria, Fabricantes, Veiculos, "
         "Transportador, Funcionarios, Contato, Cidades, Ponto, OrdensServiço, Compras, "
         "Pedidos, IndiceParcelas, FormasPgto, VendaBalcao, Faturamento, NFEletronica, "
         "RelatVendas, RastreamentoVenda, Estoque, TransfFiliais, ContasPagar, ContasReceber, "
         "PlanoContas, Bancos, Cheques, Resultados, Fluxograma, ImprimirPreview, "
         "AlteraCFOPVenda",
         3),
    Text("CFOPPadrao", 10),
    Text("LocalXML, MensagemNFE", 800),
    Text("BancoPreferencia", 150),
    Text("ContaPreferencia", 50),
    Text("Aniversarios, VerPagar, EstilosConta, PreVenda", 3),
    Text("Preco", 7),
    Text("MARKUP, IndicesPreco", 3),
    Text("CFOPVenda", 10),
    Text("Modo", 11),
    Money("Juro"),
    Text("Fiscal, SaldoNegativo", 3),
    Text("PontoRef", 200),
    Text("Mensagem", 300),
    Text("CalcularJuros, ProdutoFilial, FixarDataReceb", 3),
    Text("ImprimirVenda", 20),
    Text("FormatoImpresso", 10),
    Text("ImprimirDireto, Bonificar, Trocas, Degustar, LancarCT, VerificarValidade, "
         "ImpressaoRemota, VerificaAgendamento, ClienteCompleto, MontarNFE, AgruparItens, "
         "Producao",
         3),
    Text("EAN", 5),
    Text("UsarLote", 3),
    Money("AliquotaFiscal"),
    Text("LiberaLimite", 3),
    Text("Visao", 20),
    Text("BuscaClienteReceita", 3),
    Text("MensagemOS", 200),
    Text("Especificos", 3),
    Text("ModeloFechamento", 10),
    Text("ReceberValorVenda", 20),
    Text("MensagemPadraoOrc", 800),
    Text("EmitirNFCE", 6),
    Text("ConsignacaoDupla", 3),
    Text("MensagemPadraoOrc2", 800),
    Text("FormaEmissaoNFSE", 50),
    Text("VerifComprasAutomatico, VerifEquipamentosAutom, VerifPrevendaAutom, VerifAgendaAut, "
         "VerifSolicAutom, VerifMensageiroAut, LimparMemoria, CadEquipamentosFinal",
         3),
    Text("MensagemComodato", 255),
    Text("CasasDecimaisNFE", 10),
    Text("NomePrograma", 100),
    Text("LogoMarca, ImagemP", 350),
    Text("F8Balcao", 3),
    Text("TecCli", 7),
};

// The server never opens CadCFOP. This is the layout the embedded database gives the
// table: the code and its description. The back-office table may hold more.
constexpr ColumnEntry kCadCFOP[] = {
    Integer("Codigo").Key(),
    Text("Descricao", 200),
};

// clang-format on

}  // namespace

std::vector<ColumnDef> TabFormasTable() { return Expand(kTabFormas); }
std::vector<ColumnDef> IndiceparcelasTable() { return Expand(kIndiceparcelas); }
std::vector<ColumnDef> ParametroTable() { return Expand(kParametro); }
std::vector<ColumnDef> CadCFOPTable() { return Expand(kCadCFOP); }

}  // namespace norvane::tables::detail
