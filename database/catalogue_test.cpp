#include <gtest/gtest.h>

#include "test_support/session_module_test.h"

namespace norvane {
namespace {

class CatalogueTest : public SessionModuleTest {
 protected:
  void AddProducts(int active, int inactive) {
    std::string sql = "BEGIN;";
    for (int i = 0; i < active + inactive; ++i) {
      sql += "INSERT INTO Cad_Prod (Descricao, Status) VALUES ('P" + std::to_string(i) + "', '" +
             (i < active ? "Ativo" : "Inativo") + "');";
    }
    Sql(sql + "COMMIT;");
  }
};

TEST_P(CatalogueTest, EchoStringCountsActiveProductsAndTimerCountsAll) {
  AddProducts(120, 30);
  auto s = NewSession();
  for (auto [value, qtd] : {std::pair<UString, UString>{u"x", u"1"}, {u"", u""}}) {
    console_.SetLabel(ConsoleLabel::Label3, u"");
    EXPECT_EQ(s->EchoString(value, qtd), u"OK - Faça o sincronismo novamente");
    EXPECT_EQ(console_.Label(ConsoleLabel::Label3), u"Total de produtos: 120");
  }
  EXPECT_FALSE(s->qryProdutos.Active());
  EXPECT_EQ(s->qryProdutos.SQL(), "select * from cad_prod where status like 'Ativo'");

  s->Timer1Timer();
  EXPECT_EQ(console_.Label(ConsoleLabel::Label3), u"Total de produtos: 150");
  EXPECT_EQ(console_.Label(ConsoleLabel::Label5), u"off");
  EXPECT_EQ(s->qryProdutos.SQL(), "select * from cad_prod");
  // Label5 tells whether the product query was open when the routine began.
  s->qryProdutos.Open();
  s->Timer1Timer();
  EXPECT_EQ(console_.Label(ConsoleLabel::Label5), u"true");
  EXPECT_FALSE(s->qryProdutos.Active());
}

TEST_P(CatalogueTest, AtualizarBDAnswersAndWritesNoLabel) {
  AddProducts(3, 1);
  auto s = NewSession();
  EXPECT_EQ(s->AtualizarBD(u"qualquer", -1.5), u"OK - Faça o sincronismo novamente");
  EXPECT_FALSE(console_.LabelWritten(ConsoleLabel::Label3));
  EXPECT_FALSE(console_.LabelWritten(ConsoleLabel::Label5));
  EXPECT_EQ(s->qryProdutos.SQL(), "select * from cad_prod where status like 'Ativo'");
  EXPECT_FALSE(s->qryProdutos.Active());
}

TEST_P(CatalogueTest, EmptyProductTableCountsZero) {
  auto s = NewSession();
  EXPECT_EQ(s->EchoString(u"", u""), u"OK - Faça o sincronismo novamente");
  EXPECT_EQ(console_.Label(ConsoleLabel::Label3), u"Total de produtos: 0");
}

TEST_P(CatalogueTest, WithoutTheDriverConnectionTheMethodsFailAndLabelsStay) {
  fs::remove(dir_ / "Configurar.txt");
  auto s = NewSession();
  console_.SetLabel(ConsoleLabel::Label3, u"antes");
  // The creation routine runs again first, and its error is the call's.
  EXPECT_THROW(s->EchoString(u"", u""), EFOpenError);
  EXPECT_THROW(s->AtualizarBD(u"", 0), EFOpenError);
  EXPECT_THROW(s->Timer1Timer(), EFOpenError);
  EXPECT_EQ(console_.Label(ConsoleLabel::Label3), u"antes");
  EXPECT_FALSE(s->qryProdutos.Active());
}

INSTANTIATE_TEST_SUITE_P(Backends, CatalogueTest,
                         ::testing::Values(Backend::Native, Backend::Odbc, Backend::Pgsql),
                         BackendName);

}  // namespace
}  // namespace norvane
