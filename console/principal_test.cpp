// The console window driven as an operator drives it, on Qt's offscreen platform: option
// boxes and their marker files, Porta.txt, start/stop on a real host, the close
// confirmation, the order viewer, and display writes arriving from many session threads.
#include "console/principal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "console/principal_layout.h"
#include "host/server_container.h"
#include "test_support/held_port.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;

// Answers the window's dialogs as told and remembers what they said.
class FakeDialogs : public ConsoleDialogs {
 public:
  // Stores the question and returns answer_ok, so a test sets answer_ok before the action that
  // asks; closeConfirmation checks both the stored text and the close result.
  bool ConfirmWarning(QWidget*, const QString& text) override {
    confirms.push_back(text);
    return answer_ok;
  }
  // Besides the text, records whether the box was raised on the application's main thread, because
  // session threads may ask for error boxes and the window has to raise them on its own thread.
  void ErrorBox(QWidget*, const QString& text) override {
    errors.push_back(text);
    on_gui_thread.push_back(QThread::currentThread() == qApp->thread());
    // The count is atomic because errorBoxFromASessionHoldsItUntilClosed reads it from the session
    // thread while the GUI thread adds to it.
    error_count.fetch_add(1);
  }
  // True by default, so closing the window in a test succeeds unless a test says otherwise.
  bool answer_ok = true;
  QStringList confirms;
  QStringList errors;
  std::vector<bool> on_gui_thread;
  std::atomic<int> error_count{0};
};

// A port nobody listens on right now. The window takes the port as a number (port box,
// Porta.txt) and these tests check that number, and the window refuses port 0.
quint16 FreePort() { return test_support::UnusedPortBelowEphemeralRange(); }

// A program folder, the window on it and a real host, built in the program's order.
class Rig {
 public:
  // Every file the window reads or writes goes into this temporary folder, so it has to exist
  // before anything is created.
  Rig() { QVERIFY(dir.isValid()); }
  // Teardown order: waiting session threads are released first so none stays blocked in an error
  // box; the form is then detached from the container, and the container goes before the form
  // because it was built with a pointer to the form's console.
  ~Rig() {
    if (form) {
      form->Console().ReleaseWaitingBoxes(true);
      form->SetServerContainer(nullptr);
    }
    container.reset();
    form.reset();
  }
  // The program folder is the temporary directory; marker files and Porta.txt are looked up there
  // by plain name.
  std::string Folder() const { return dir.path().toStdString(); }
  std::string Path(const char* name) const { return (fs::path(Folder()) / name).string(); }
  void Write(const char* name, const QByteArray& bytes) const {
    QFile f(QString::fromStdString(Path(name)));
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
  }
  // A missing file reads as "<missing>", which never equals kMarker or any content a test writes,
  // so a vanished file fails the comparison instead of passing as empty.
  QByteArray Read(const char* name) const {
    QFile f(QString::fromStdString(Path(name)));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
  }
  bool Exists(const char* name) const { return fs::exists(Path(name)); }
  // Porta.txt naming a free port, which `port` then holds.
  void WritePort() {
    // The port is kept so a test can later compare the port box or the listening port with the
    // value written.
    port = FreePort();
    QVERIFY(port != 0);
    Write("Porta.txt", QByteArray::number(port));
  }

  // FormCreate runs here; then the container, as at start-up.
  void Create() {
    // The window gets the folder and the fake dialogs; the container then receives the window's
    // console through HostOptions, and SetServerContainer links the two. Order matters, since the
    // console must exist before the container is handed it.
    form = std::make_unique<TFrmPrincipal>(Folder(), &dialogs);
    ServerSettings settings;
    settings.user = "operator";
    settings.password_hash = "configured";  // only "configured" matters here
    container =
        std::make_unique<TServerContainer1>(HostOptions{Folder(), &form->Console(), settings});
    form->SetServerContainer(container.get());
  }
  // FormShow runs here (restores and the automatic start).
  void Show() { form->show(); }
  // Create then Show, which is the whole start-up: creation restores, then show restores and
  // starts automatically.
  void Start() {
    Create();
    Show();
  }
  bool Started() const { return container->DSServer1.Started(); }
  // "Iniciar" means the host is stopped and the button would start it; "Parar" means it is
  // running.
  QString Caption() const { return form->BtnIniciar->text(); }

  QTemporaryDir dir;
  FakeDialogs dialogs;
  std::unique_ptr<TFrmPrincipal> form;
  std::unique_ptr<TServerContainer1> container;
  quint16 port = 0;  // set by WritePort
};

// Maps each console option to the check box that shows it. The nullptr after the switch is reached
// only for a value outside the five options.
QCheckBox* BoxOf(TFrmPrincipal& f, ConsoleOption o) {
  switch (o) {
    case ConsoleOption::CHPre:
      return f.CHPre;
    case ConsoleOption::CHEstoque:
      return f.CHEstoque;
    case ConsoleOption::CHFat:
      return f.CHFat;
    case ConsoleOption::CHMesa:
      return f.CHMesa;
    case ConsoleOption::ChNomeDupl:
      return f.ChNomeDupl;
  }
  return nullptr;
}

// The five options that have marker files; CheckBox1 is left out because it has no file of its own
// and drives ChNomeDupl's file instead.
constexpr ConsoleOption kAll[] = {ConsoleOption::CHPre, ConsoleOption::CHEstoque,
                                  ConsoleOption::CHFat, ConsoleOption::CHMesa,
                                  ConsoleOption::ChNomeDupl};

// What a remote call sees of an option: asked from a thread of its own.
bool OptionFromSession(TFrmPrincipal& f, ConsoleOption o) {
  // The option is read on a new thread, as a session would read it, and join makes the thread's
  // write to value visible here before it is returned.
  bool value = false;
  std::thread t([&] { value = f.Console().Option(o); });
  t.join();
  return value;
}

// Splitting an empty string would give one empty line, so an empty log pane is turned into an
// empty list.
QStringList LogLines(TFrmPrincipal& f) {
  const QString text = f.Memo2->toPlainText();
  return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

// The content each marker file gets when written: the hidden MemoSalvar memo's text, followed by
// CRLF.
const QByteArray kMarker = "MemoSalvar\r\n";

// One item of an order text, laid out as the mobile application sends it.
QString Item(int d, const QString& sale_id, const QString& code, const QString& desc,
             const QString& quant, const QString& unit, const QString& total) {
  // Each key is followed by the item number and then the value, so item 1 with sale id "157"
  // starts {"IDVenda:""1157. The viewer has to find the item's value by looking past the key and
  // its number.
  const QString n = QString::number(d);
  return QStringLiteral("{\"IDVenda:\"\"") + n + sale_id + QStringLiteral("\",\"CodigoVenda:") + n +
         QStringLiteral("\"") + code + QStringLiteral("\",\"Descricao:") + n +
         QStringLiteral("\"") + desc + QStringLiteral("\",\"Quant:") + n + QStringLiteral("\"") +
         quant + QStringLiteral("\",\"ValorUnit") + n + QStringLiteral("\":") + unit +
         QStringLiteral("\",\"ValorTotal") + n + QStringLiteral("\":") + total +
         QStringLiteral("\",\"Data:\"") + n + QStringLiteral("\"15/01/2024\"}");
}

// An order header as the request pane holds it, with escaped slashes in the date; the viewer is
// expected to turn it into the ten lines of HeaderLines.
const QString kHeader = QString::fromUtf8(
    R"({"data":"15\/01\/2024","cliente":"ANA PAULA","iDCliente":"3","endereco":"RUA A, 10",)"
    R"("vendedor":"JOAO","desconto":"0","valorTotal":"25,50","formaPGTO":"PIX","parcelas":"1",)"
    R"("observacao":"sem cebola","status":"ABERTO","filial":"1","mesa":"07","quemAtende":"ANA"})");

// The Observações and Mesa lines take everything up to the next key the viewer looks for, so the
// status, branch and attendant fields show up inside them. The date's escaped slashes come out as
// plain ones.
QStringList HeaderLines() {
  return {QStringLiteral("Data: 15/01/2024"),
          QStringLiteral("Cliente: ANA PAULA"),
          QStringLiteral("IDCliente: 3"),
          QStringLiteral("Vendedor: JOAO"),
          QStringLiteral("Desconto: 0"),
          QStringLiteral("Valor Total: 25,50"),
          QStringLiteral("Forma PGTO.: PIX"),
          QStringLiteral("Parcelas: 1"),
          QString::fromUtf8(R"(Observações: sem cebola","status":"ABERTO","filial":"1)"),
          QString::fromUtf8(R"(Mesa: 07","quemAtende":"ANA)")};
}

// Six lines per item, in the order the viewer lists them.
QStringList ItemLines(const QString& id, const QString& code, const QString& desc,
                      const QString& quant, const QString& unit, const QString& total) {
  return {QStringLiteral("ID Venda: ") + id,
          QStringLiteral("Código Produto: ") + code,
          QStringLiteral("Descrição Produto: ") + desc,
          QStringLiteral("Quantidade: ") + quant,
          QStringLiteral("Valor Unitário: ") + unit,
          QStringLiteral("Valor Total: ") + total};
}

}  // namespace

class PrincipalTest : public QObject {
  Q_OBJECT

 private slots:
  // Each *_data slot supplies one row per case to the test slot of the same name, and the test
  // reads the row with QFETCH.
  void controls_data();
  void controls();
  void keyboardOrder();
  void firstStartWithNoFiles();
  void tickingAndUntickingWritesAndDeletesTheMarkerFile_data();
  void tickingAndUntickingWritesAndDeletesTheMarkerFile();
  void restartRestoresExactlyTheBoxesWhoseFilesExist_data();
  void restartRestoresExactlyTheBoxesWhoseFilesExist();
  void checkBox1RunsChNomeDuplsRoutine();
  void markerFileThatCannotBeWritten();
  void portFile_data();
  void portFile();
  void portBoxTakesOnlyTypedDigits();
  void startStopAndTakenPort();
  void closeConfirmation_data();
  void closeConfirmation();
  void finalizarsistemaDoesNotAsk();
  void withoutTrayXMinimisesAndAbrirconfiguracoesRestarts();
  void visualizarBotoesShowsTheViewerButtons();
  void viewer_data();
  void viewer();
  void writesFromManySessionsArriveWholeAndInOrder();
  void writesOfOneSessionKeepTheirOrder();
  void errorBoxFromASessionHoldsItUntilClosed();
  void waitingErrorBoxDoesNotHoldTheHostsStop();
};

// ---------------------------------------------------------------------------------------

void PrincipalTest::controls_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QRect>("geometry");
  QTest::addColumn<QString>("text");
  QTest::addColumn<bool>("visible");
  QTest::addColumn<bool>("autoWidth");  // labels and check boxes widen for a wider font
  // The row name doubles as the widget's objectName, which controls() passes to findChild.
  auto row = [](const char* name, const principal_layout::Place& at, const QString& text,
                bool visible, bool auto_width) {
    QTest::newRow(name) << QString::fromLatin1(name) << QRect(at.left, at.top, at.width, at.height)
                        << text << visible << auto_width;
  };
  row("Label1", principal_layout::kLabel1, QStringLiteral("Selecionar porta"), true, true);
  // Label2 and Label4 show two literal quote characters as their captions.
  row("Label2", principal_layout::kLabel2, QStringLiteral("\"\""), true, true);
  row("Label3", principal_layout::kLabel3, QStringLiteral("Total de produtos:"), true, true);
  row("Label4", principal_layout::kLabel4, QStringLiteral("\"\""), true, true);
  row("LbNome", principal_layout::kLbNome, QStringLiteral("0"), true, true);
  row("Label5", principal_layout::kLabel5, QStringLiteral("off"), true, true);
  // With no Porta.txt read yet, the port box starts at 211.
  row("EdtPort", principal_layout::kEdtPort, QStringLiteral("211"), true, false);
  row("BtnIniciar", principal_layout::kBtnIniciar, QStringLiteral("Iniciar"), true, false);
  row("Memo1", principal_layout::kMemo1, QString(), true, false);
  // The Json buttons exist but stay hidden until the Visualizar action shows them.
  row("Button1", principal_layout::kButton1, QStringLiteral("Json"), false, false);
  row("Button2", principal_layout::kButton2, QStringLiteral("Visualizar Json"), false, false);
  row("CHPre", principal_layout::kCHPre, QStringLiteral("Tornar pré-venda"), true, true);
  // MemoSalvar is hidden, and its text is what every marker file is written with.
  row("MemoSalvar", principal_layout::kMemoSalvar, QStringLiteral("MemoSalvar"), false, false);
  row("CHEstoque", principal_layout::kCHEstoque, QStringLiteral("Baixar estoque"), true, true);
  row("CHFat", principal_layout::kCHFat, QStringLiteral("Faturado (Orvalis)"), true, true);
  row("Memo2", principal_layout::kMemo2, QString(), true, false);
  row("CHMesa", principal_layout::kCHMesa, QStringLiteral("Nome na mesa"), true, true);
  row("ChNomeDupl", principal_layout::kChNomeDupl,
      QStringLiteral("Permitir duplicar mesa nomes diferentes"), true, true);
  row("CheckBox1", principal_layout::kCheckBox1, QStringLiteral("Negar com estoque menor"), true,
      true);
  row("Panel1", principal_layout::kPanel1, QString(), true, false);
  row("Bevel1", principal_layout::kBevel1, QString(), true, false);
}

void PrincipalTest::controls() {
  QFETCH(QString, name);
  QFETCH(QRect, geometry);
  QFETCH(QString, text);
  QFETCH(bool, visible);
  QFETCH(bool, autoWidth);
  Rig rig;
  // Visibility is checked with isVisibleTo(&f), because after Create the form is not shown, and
  // isVisible would be false for every control.
  rig.Create();  // as created: before the show restore and the automatic start
  TFrmPrincipal& f = *rig.form;
  QCOMPARE(f.windowTitle(), QStringLiteral("Norvane - Mobile OFFLINE"));
  QCOMPARE(f.size(), QSize(principal_layout::kWindowWidth, principal_layout::kWindowHeight));
  // The lookup is by objectName, so renaming a control breaks this test for that row.
  auto* w = f.findChild<QWidget*>(name);
  QVERIFY2(w != nullptr, qPrintable(name));
  QCOMPARE(w->pos(), geometry.topLeft());
  QCOMPARE(w->height(), geometry.height());
  // Labels and check boxes may grow past their laid-out width when the font needs more room, so
  // only a lower bound holds for them; other controls must match exactly.
  if (autoWidth) {
    QVERIFY2(w->width() >= geometry.width(), qPrintable(QString::number(w->width())));
  } else {
    QCOMPARE(w->width(), geometry.width());
  }
  QCOMPARE(w->isVisibleTo(&f), visible);
  // Text is taken from whichever widget kind matches; Panel1 and Bevel1 match none, so the text
  // stays empty and is compared with an empty string.
  QString shown;
  if (auto* l = qobject_cast<QLabel*>(w)) shown = l->text();
  if (auto* b = qobject_cast<QAbstractButton*>(w)) shown = b->text();
  if (auto* e = qobject_cast<QLineEdit*>(w)) shown = e->text();
  if (auto* m = qobject_cast<QPlainTextEdit*>(w)) shown = m->toPlainText();
  QCOMPARE(shown, text);
}

void PrincipalTest::keyboardOrder() {
  Rig rig;
  rig.WritePort();
  rig.Start();
  // Only focusable controls appear here; labels take no focus and never come up in the chain.
  const QStringList expected = {"EdtPort", "BtnIniciar", "Memo1",     "Button1", "Button2",
                                "CHPre",   "MemoSalvar", "CHEstoque", "CHFat",   "Memo2",
                                "CHMesa",  "ChNomeDupl", "CheckBox1", "Panel1"};
  QStringList seen;
  QWidget* w = rig.form->EdtPort;
  // The focus chain is circular, so walking from EdtPort until it comes back to EdtPort visits
  // each focusable widget. Only the first occurrence of each expected name is kept.
  do {
    if (expected.contains(w->objectName()) && !seen.contains(w->objectName())) {
      seen << w->objectName();
    }
    w = w->nextInFocusChain();
  } while (w != rig.form->EdtPort);
  QCOMPARE(seen, expected);
}

void PrincipalTest::firstStartWithNoFiles() {
  // Holding port 211 makes the automatic start fail every time. Taking it may itself fail because
  // something else holds it or because the account may not bind a low port; either way 211 is
  // unusable for the window, which is what the test needs.
  const test_support::HeldPort held(211);
  QVERIFY2(held.error() == 0 || held.error() == EADDRINUSE || held.error() == EACCES,
           std::strerror(held.error()));
  Rig rig;
  rig.Start();
  TFrmPrincipal& f = *rig.form;
  // With no marker files, no option box is ticked.
  for (ConsoleOption o : kAll) QVERIFY(!BoxOf(f, o)->isChecked());
  QVERIFY(!f.CheckBox1->isChecked());
  // No Porta.txt exists, so both the port box and the transport fall back to 211.
  QCOMPARE(f.EdtPort->text(), QStringLiteral("211"));
  QCOMPARE(rig.container->DSTCPServerTransport1.Port, 211);
  // The automatic start on 211 fails (the port is held above, or this account may not bind
  // it): the error box says why (ending in a full stop) and the window stays as it was.
  const QString why =
      held.error() == EACCES
          ? QStringLiteral("Could not bind socket: ") +
                QString::fromLocal8Bit(std::strerror(EACCES)) + QStringLiteral(".")
          : QStringLiteral("Could not bind socket. Address and port are already in use.");
  // Exactly one error, the failed bind; no other file or port error comes with it.
  QCOMPARE(rig.dialogs.errors, QStringList{why});
  QCOMPARE(rig.Caption(), QStringLiteral("Iniciar"));
  QVERIFY(!rig.Started());
  // Neither the failed start nor the restores create Porta.txt or any marker file.
  QVERIFY(QDir(rig.dir.path()).entryList(QDir::Files).isEmpty());  // nothing written

  // The window is still usable: a typed port starts the host.
  const quint16 typed = FreePort();
  QVERIFY(typed != 0);
  rig.form->EdtPort->setText(QString::number(typed));
  QTest::mouseClick(rig.form->BtnIniciar, Qt::LeftButton);
  QCOMPARE(rig.Caption(), QStringLiteral("Parar"));
  QVERIFY(rig.Started());
  QCOMPARE(rig.container->ListeningPort(), typed);
  // The successful start adds no error to the one from start-up.
  QCOMPARE(rig.dialogs.errors.size(), 1);
}

void PrincipalTest::tickingAndUntickingWritesAndDeletesTheMarkerFile_data() {
  QTest::addColumn<int>("option");
  QTest::addColumn<QString>("file");
  // CHPre's marker file is Rascunho.txt, not a file named after the box, and CHFat's name is lower
  // case.
  QTest::newRow("CHPre") << int(ConsoleOption::CHPre) << "Rascunho.txt";
  QTest::newRow("CHEstoque") << int(ConsoleOption::CHEstoque) << "CHEstoque.txt";
  QTest::newRow("CHFat") << int(ConsoleOption::CHFat) << "chfat.txt";
  QTest::newRow("CHMesa") << int(ConsoleOption::CHMesa) << "CHMesa.txt";
  QTest::newRow("ChNomeDupl") << int(ConsoleOption::ChNomeDupl) << "ChNomeDupl.txt";
}

void PrincipalTest::tickingAndUntickingWritesAndDeletesTheMarkerFile() {
  QFETCH(int, option);
  QFETCH(QString, file);
  const auto o = static_cast<ConsoleOption>(option);
  Rig rig;
  rig.WritePort();
  rig.Start();
  TFrmPrincipal& f = *rig.form;
  // The names are plain ASCII, so Latin-1 bytes give the exact file name.
  const QByteArray name = file.toLatin1();
  QVERIFY(!rig.Exists(name.constData()));
  // Before the click, a session thread already reads the option as off.
  QVERIFY(!OptionFromSession(f, o));

  // A real mouse click, so the box's own click handler writes the marker file.
  QTest::mouseClick(BoxOf(f, o), Qt::LeftButton);
  QVERIFY(BoxOf(f, o)->isChecked());
  QCOMPARE(rig.Read(name.constData()), kMarker);
  QVERIFY(OptionFromSession(f, o));
  // Ticking one box leaves every other option off when read from a session thread.
  for (ConsoleOption other : kAll) {
    if (other != o) QVERIFY(!OptionFromSession(f, other));
  }

  // A second click unticks the box, which deletes the file and turns the option off.
  QTest::mouseClick(BoxOf(f, o), Qt::LeftButton);
  QVERIFY(!BoxOf(f, o)->isChecked());
  QVERIFY(!rig.Exists(name.constData()));
  QVERIFY(!OptionFromSession(f, o));
  // Only Porta.txt is left; no other file was ever written.
  QCOMPARE(QDir(rig.dir.path()).entryList(QDir::Files), QStringList{"Porta.txt"});
  QVERIFY(rig.dialogs.errors.isEmpty());
}

void PrincipalTest::restartRestoresExactlyTheBoxesWhoseFilesExist_data() {
  QTest::addColumn<QStringList>("files");
  QTest::newRow("none") << QStringList{};
  QTest::newRow("Rascunho") << QStringList{"Rascunho.txt"};
  QTest::newRow("CHEstoque") << QStringList{"CHEstoque.txt"};
  QTest::newRow("chfat") << QStringList{"chfat.txt"};
  QTest::newRow("CHMesa") << QStringList{"CHMesa.txt"};
  QTest::newRow("ChNomeDupl") << QStringList{"ChNomeDupl.txt"};
  QTest::newRow("all") << QStringList{"Rascunho.txt", "CHEstoque.txt", "chfat.txt", "CHMesa.txt",
                                      "ChNomeDupl.txt"};
  // File names that differ from the marker names only in case do not tick any box.
  QTest::newRow("wrong case is another file") << QStringList{"CHFAT.txt", "chmesa.txt"};
}

void PrincipalTest::restartRestoresExactlyTheBoxesWhoseFilesExist() {
  QFETCH(QStringList, files);
  Rig rig;
  rig.WritePort();
  // Any content, even none, counts; the restore rewrites it with the hidden memo's text.
  for (const QString& name : files) rig.Write(name.toLatin1().constData(), "");
  // Create alone runs the creation restore, so the boxes can be checked before Show runs the rest.
  rig.Create();
  TFrmPrincipal& f = *rig.form;
  auto present = [&](ConsoleOption o) { return files.contains(OptionMarkerFile(o)); };
  // Creation restores three boxes only.
  for (ConsoleOption o : kAll) {
    // CHEstoque, CHMesa and ChNomeDupl are restored at creation; CHPre and CHFat wait for Show.
    const bool at_creation = o == ConsoleOption::CHEstoque || o == ConsoleOption::CHMesa ||
                             o == ConsoleOption::ChNomeDupl;
    QCOMPARE(BoxOf(f, o)->isChecked(), at_creation && present(o));
  }
  // After Show every box matches its file, the session view agrees, and each existing file has
  // been rewritten with kMarker.
  rig.Show();
  for (ConsoleOption o : kAll) {
    QCOMPARE(BoxOf(f, o)->isChecked(), present(o));
    QCOMPARE(OptionFromSession(f, o), present(o));
    if (present(o))
      QCOMPARE(rig.Read(OptionMarkerFile(o)), kMarker);
    else
      QVERIFY(!rig.Exists(OptionMarkerFile(o)));
  }
  // CheckBox1 has no file and starts unticked whatever files are present.
  QVERIFY(!f.CheckBox1->isChecked());
  QVERIFY(rig.dialogs.errors.isEmpty());
}

void PrincipalTest::checkBox1RunsChNomeDuplsRoutine() {
  Rig rig;
  rig.WritePort();
  rig.Start();
  TFrmPrincipal& f = *rig.form;
  // ChNomeDupl unticked: CheckBox1 makes sure no file is there.
  rig.Write("ChNomeDupl.txt", "x");
  QTest::mouseClick(f.CheckBox1, Qt::LeftButton);
  QVERIFY(f.CheckBox1->isChecked());
  QVERIFY(!rig.Exists("ChNomeDupl.txt"));
  // ChNomeDupl ticked: CheckBox1 rewrites its file, whichever way CheckBox1 goes.
  QTest::mouseClick(f.ChNomeDupl, Qt::LeftButton);
  // The file written by ticking ChNomeDupl is removed, so the rewrite below can only come from
  // CheckBox1's click.
  QVERIFY(QFile::remove(QString::fromStdString(rig.Path("ChNomeDupl.txt"))));
  QTest::mouseClick(f.CheckBox1, Qt::LeftButton);
  QVERIFY(!f.CheckBox1->isChecked());
  QCOMPARE(rig.Read("ChNomeDupl.txt"), kMarker);
  // Only ChNomeDupl.txt and Porta.txt remain: CheckBox1 never writes a file under its own name.
  QCOMPARE(QDir(rig.dir.path()).entryList(QDir::Files),
           (QStringList{"ChNomeDupl.txt", "Porta.txt"}));
  // Its own state is not kept: after a restart it is unticked again.
  QTest::mouseClick(f.CheckBox1, Qt::LeftButton);
  // The same teardown order as ~Rig, done by hand so the same folder can be started again with a
  // new window.
  rig.form->SetServerContainer(nullptr);
  rig.container.reset();
  rig.form.reset();
  rig.Start();
  QVERIFY(!rig.form->CheckBox1->isChecked());
  // ChNomeDupl comes back ticked because its file is still in the folder.
  QVERIFY(rig.form->ChNomeDupl->isChecked());
}

void PrincipalTest::markerFileThatCannotBeWritten() {
  Rig rig;
  rig.WritePort();
  // A folder in the marker file's place: the file cannot be created.
  QVERIFY(QDir(rig.dir.path()).mkpath("CHMesa.txt/inside"));
  rig.Create();  // the creation restore sees "CHMesa.txt" and fails rewriting it
  // One error at creation, naming the full path of the file that could not be created.
  QCOMPARE(rig.dialogs.errors.size(), 1);
  QVERIFY2(
      rig.dialogs.errors[0].startsWith(QStringLiteral("Cannot create file \"%1\". ")
                                           .arg(QString::fromStdString(rig.Path("CHMesa.txt")))),
      qPrintable(rig.dialogs.errors[0]));
  // The failed rewrite does not untick the box it restored.
  QVERIFY(rig.form->CHMesa->isChecked());  // the box stays ticked
  // The error stopped the creation restore: ChNomeDupl's file is not looked at.
  rig.Write("ChNomeDupl.txt", "");
  rig.Show();
  QVERIFY(!rig.form->ChNomeDupl->isChecked());
  QCOMPARE(rig.Caption(), QStringLiteral("Parar"));  // the window was still shown and started

  // Operator clicks report the same error and the box keeps its new state.
  rig.dialogs.errors.clear();
  // Untick: what is there cannot be deleted; it stays, without a message.
  QTest::mouseClick(rig.form->CHMesa, Qt::LeftButton);
  QVERIFY(rig.dialogs.errors.isEmpty());
  QVERIFY(rig.Exists("CHMesa.txt"));
  // Ticking again tries to create the file, fails the same way as at creation, and the box stays
  // ticked.
  QTest::mouseClick(rig.form->CHMesa, Qt::LeftButton);
  QCOMPARE(rig.dialogs.errors.size(), 1);
  QVERIFY(rig.dialogs.errors[0].startsWith(QStringLiteral("Cannot create file ")));
  QVERIFY(rig.form->CHMesa->isChecked());
}

void PrincipalTest::portFile_data() {
  QTest::addColumn<QByteArray>("content");  // %1 stands for a free port
  QTest::addColumn<QString>("portBox");
  QTest::addColumn<QString>("error");  // empty: the host starts on the port
  QTest::newRow("spaces and a line break") << QByteArray("  %1\r\n") << "%1"
                                           << "";
  QTest::newRow("tab and LF") << QByteArray("\t%1\n\n") << "%1"
                              << "";
  QTest::newRow("UTF-8 byte-order mark") << QByteArray("\xEF\xBB\xBF%1") << "%1"
                                         << "";
  // "utf16le:" is not file content; portFile turns the rest of the row into UTF-16 bytes preceded
  // by the FF FE byte-order mark.
  QTest::newRow("UTF-16 LE byte-order mark") << QByteArray("utf16le:%1\r\n") << "%1"
                                             << "";
  // Surrounding whitespace is trimmed, but the inner line break stays, so the whole text goes into
  // the port box and the number parse fails on it.
  QTest::newRow("two lines") << QByteArray("%1\r\n81\r\n") << "%1\r\n81"
                             << "'%1\r\n81' is not a valid integer value.";
  QTest::newRow("empty") << QByteArray("") << ""
                         << "'' is not a valid integer value.";
  QTest::newRow("not a number") << QByteArray("porta") << "porta"
                                << "'porta' is not a valid integer value.";
  // Numbers that parse but fall outside 1 to 65535 get a range error instead of the integer error.
  QTest::newRow("zero") << QByteArray("0") << "0"
                        << "Port 0 is outside the range 1 to 65535.";
  QTest::newRow("above 65535") << QByteArray("65536") << "65536"
                               << "Port 65536 is outside the range 1 to 65535.";
  QTest::newRow("negative") << QByteArray("-1") << "-1"
                            << "Port -1 is outside the range 1 to 65535.";
  // "<directory>" makes Porta.txt a folder; the box keeps its default 211, and "<path>" in the
  // expected error is replaced by the file's full path.
  QTest::newRow("unreadable") << QByteArray("<directory>") << "211"
                              << "Cannot open file \"<path>\". Is a directory.";
}

void PrincipalTest::portFile() {
  QFETCH(QByteArray, content);
  QFETCH(QString, portBox);
  QFETCH(QString, error);
  Rig rig;
  const quint16 port = FreePort();
  QVERIFY(port != 0);
  const QString p = QString::number(port);
  // A folder named Porta.txt cannot be opened as a file, which gives the unreadable case.
  if (content == "<directory>") {
    QVERIFY(QDir(rig.dir.path()).mkdir("Porta.txt"));
  } else if (content.startsWith("utf16le:")) {
    // mid(8) drops the eight characters of "utf16le:" before the port is put in.
    const QString text = QString::fromLatin1(content.mid(8)).replace("%1", p);
    QByteArray bytes("\xFF\xFE");
    // Appends the text's UTF-16 code units, two bytes each, after the byte-order mark.
    bytes.append(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    rig.Write("Porta.txt", bytes);
  } else {
    rig.Write("Porta.txt", QString::fromLatin1(content).replace("%1", p).toLatin1());
  }
  // Also a marker file restored after the port at show: an unreadable Porta.txt skips it.
  rig.Write("chfat.txt", "");
  rig.Start();
  const QString path = QString::fromStdString(rig.Path("Porta.txt"));
  // The port box shows the file's text after trimming, with the free port put in for "%1".
  QCOMPARE(rig.form->EdtPort->text(), QString(portBox).replace("%1", p));
  // Reading the port does not touch the request pane.
  QVERIFY(rig.form->Memo1->toPlainText().isEmpty());
  if (error.isEmpty()) {
    QVERIFY(rig.dialogs.errors.isEmpty());
    QVERIFY(rig.Started());
    QCOMPARE(rig.Caption(), QStringLiteral("Parar"));
    QCOMPARE(rig.container->ListeningPort(), port);
    // On success the marker file restored after the port is applied, so CHFat is ticked.
    QVERIFY(rig.form->CHFat->isChecked());
  } else {
    // Creation reads the port too: the unreadable file is reported at creation and at show.
    const QString expected = QString(error).replace("%1", p).replace("<path>", path);
    QVERIFY(!rig.dialogs.errors.isEmpty());
    QCOMPARE(rig.dialogs.errors.last(), expected);
    QVERIFY(!rig.Started());
    QCOMPARE(rig.container->ListeningPort(), 0);  // nothing listens
    QCOMPARE(rig.Caption(), QStringLiteral("Iniciar"));
    const bool unreadable = content == "<directory>";
    // An unreadable file is reported twice, at creation and at show; other bad content is reported
    // only once, when the start fails, and CHFat is still restored.
    QCOMPARE(rig.dialogs.errors.size(), unreadable ? 2 : 1);
    QCOMPARE(rig.form->CHFat->isChecked(), !unreadable);
  }
}

void PrincipalTest::portBoxTakesOnlyTypedDigits() {
  Rig rig;
  rig.WritePort();
  rig.Start();
  TFrmPrincipal& f = *rig.form;
  // The host started automatically, so this click stops it and the port box can be edited.
  QTest::mouseClick(f.BtnIniciar, Qt::LeftButton);  // stop
  f.EdtPort->clear();
  // Only digits get into the box: from "8a0 -8.1" the letters, space, minus and dot are dropped,
  // leaving 8, 0, 8, 1.
  QTest::keyClicks(f.EdtPort, QStringLiteral("8a0 -8.1"));
  QCOMPARE(f.EdtPort->text(), QStringLiteral("8081"));
  // An empty box, or a typed port outside 1 to 65535, cannot start the host.
  f.EdtPort->clear();
  QTest::mouseClick(f.BtnIniciar, Qt::LeftButton);
  QCOMPARE(rig.dialogs.errors, QStringList{"'' is not a valid integer value."});
  QCOMPARE(rig.Caption(), QStringLiteral("Iniciar"));
  QVERIFY(!rig.Started());
  // 0 and 65536 are plain digits, so the box takes them, but starting on either is refused with a
  // range error.
  for (const QString& typed : {QStringLiteral("0"), QStringLiteral("65536")}) {
    rig.dialogs.errors.clear();
    QTest::keyClicks(f.EdtPort, typed);
    QCOMPARE(f.EdtPort->text(), typed);
    QTest::mouseClick(f.BtnIniciar, Qt::LeftButton);
    QCOMPARE(rig.dialogs.errors,
             QStringList{QStringLiteral("Port %1 is outside the range 1 to 65535.").arg(typed)});
    QCOMPARE(rig.Caption(), QStringLiteral("Iniciar"));
    QVERIFY(!rig.Started());  // no listener, not even on a port the system picks
    f.EdtPort->clear();
  }
}

void PrincipalTest::startStopAndTakenPort() {
  QTcpServer other;  // another program holding the port
  // Listening on port 0 lets the system pick a free port, which this server then holds for the
  // rest of the test.
  QVERIFY(other.listen(QHostAddress::Any, 0));
  Rig rig;
  // Porta.txt names the held port, so the automatic start fails to bind.
  rig.Write("Porta.txt", QByteArray::number(other.serverPort()));
  rig.Start();
  QCOMPARE(rig.dialogs.errors,
           QStringList{"Could not bind socket. Address and port are already in use."});
  QCOMPARE(rig.Caption(), QStringLiteral("Iniciar"));
  QVERIFY(!rig.Started());

  // A typed port is used by the next start.
  const quint16 free_port = FreePort();
  rig.form->EdtPort->setText(QString::number(free_port));
  QTest::mouseClick(rig.form->BtnIniciar, Qt::LeftButton);
  QCOMPARE(rig.Caption(), QStringLiteral("Parar"));
  QVERIFY(rig.Started());
  QCOMPARE(rig.container->ListeningPort(), free_port);
  QTcpServer late;
  QVERIFY(!late.listen(QHostAddress::Any, free_port));  // the host really listens there

  // The second click stops the host and frees its port, as the successful listen below shows.
  QTest::mouseClick(rig.form->BtnIniciar, Qt::LeftButton);
  QCOMPARE(rig.Caption(), QStringLiteral("Iniciar"));
  QVERIFY(!rig.Started());
  QVERIFY(late.listen(QHostAddress::Any, free_port));  // and let it go
  late.close();

  // The taken port again, by typing: error, caption unchanged; freed: it starts.
  rig.form->EdtPort->setText(QString::number(other.serverPort()));
  QTest::mouseClick(rig.form->BtnIniciar, Qt::LeftButton);
  // The failed bind on the typed port is the second error; the caption stays "Iniciar".
  QCOMPARE(rig.dialogs.errors.size(), 2);
  QCOMPARE(rig.Caption(), QStringLiteral("Iniciar"));
  other.close();
  // Once the other server has closed, the same typed port starts the host.
  QTest::mouseClick(rig.form->BtnIniciar, Qt::LeftButton);
  QCOMPARE(rig.Caption(), QStringLiteral("Parar"));
  QVERIFY(rig.Started());
}

void PrincipalTest::closeConfirmation_data() {
  QTest::addColumn<bool>("ok");
  QTest::newRow("OK") << true;
  QTest::newRow("Cancel") << false;
}

void PrincipalTest::closeConfirmation() {
  QFETCH(bool, ok);
  Rig rig;
  rig.WritePort();
  rig.Start();
  rig.dialogs.answer_ok = ok;
  // close() returns whether the window accepted the close, which follows the confirmation's
  // answer.
  QCOMPARE(rig.form->close(), ok);
  QCOMPARE(rig.dialogs.confirms, QStringList{"Sair do servidor?"});
  // On Cancel the window stays shown; on OK it is hidden.
  QCOMPARE(rig.form->isVisible(), !ok);
  QVERIFY(rig.Started());  // the host stops only with the container, at program end
}

void PrincipalTest::finalizarsistemaDoesNotAsk() {
  Rig rig;
  rig.WritePort();
  rig.Start();
  // A "no" answer would block the close if the window asked, so a successful close proves it did
  // not ask.
  rig.dialogs.answer_ok = false;
  rig.form->Finalizarsistema1->trigger();
  QVERIFY(rig.form->close());
  QVERIFY(rig.dialogs.confirms.isEmpty());
}

void PrincipalTest::withoutTrayXMinimisesAndAbrirconfiguracoesRestarts() {
  // The test covers only the case with no system tray; with a tray the "X" button is expected to
  // act differently.
  if (QSystemTrayIcon::isSystemTrayAvailable()) QSKIP("a system tray exists on this platform");
  Rig rig;
  rig.WritePort();
  rig.Start();
  TFrmPrincipal& f = *rig.form;
  // No tray icon is created when no tray is available.
  QVERIFY(f.TrayIcon1 == nullptr);
  // With no tray to bring it back from, "X" minimises the window instead of hiding it.
  QTest::mouseClick(f.SpeedButton1, Qt::LeftButton);  // "X"
  QVERIFY(f.isVisible());
  QVERIFY(f.isMinimized());
  f.showNormal();
  QTest::mouseClick(f.SpeedButton2, Qt::LeftButton);  // "_"
  QVERIFY(f.isMinimized());
  f.showNormal();

  // Stopped by the operator, hidden, then "Abrir configurações": shown, restored, restarted.
  QTest::mouseClick(f.BtnIniciar, Qt::LeftButton);
  QCOMPARE(rig.Caption(), QStringLiteral("Iniciar"));
  f.EdtPort->setText(QStringLiteral("99999"));  // a typed port is not kept
  // A marker file written while the window is hidden is picked up by the restore that "Abrir
  // configurações" runs.
  rig.Write("Rascunho.txt", "");
  f.hide();
  f.Abrirconfiguraes1->trigger();
  QVERIFY(f.isVisible());
  // The port box is read again from Porta.txt, replacing the typed 99999.
  QCOMPARE(f.EdtPort->text(), QString::number(rig.port));
  QVERIFY(f.CHPre->isChecked());
  QCOMPARE(rig.Caption(), QStringLiteral("Parar"));
  QVERIFY(rig.Started());
  QVERIFY(rig.dialogs.errors.isEmpty());
}

void PrincipalTest::visualizarBotoesShowsTheViewerButtons() {
  Rig rig;
  rig.WritePort();
  rig.Start();
  QVERIFY(!rig.form->Button1->isVisible());
  QVERIFY(!rig.form->Button2->isVisible());
  rig.form->Visualizar1->trigger();
  QVERIFY(rig.form->Button1->isVisible());
  QVERIFY(rig.form->Button2->isVisible());
  rig.form->Visualizar1->trigger();  // nothing hides them again
  QVERIFY(rig.form->Button1->isVisible());
}

void PrincipalTest::viewer_data() {
  QTest::addColumn<QString>("pane");
  QTest::addColumn<QString>("before");  // the log pane's text before the clicks
  // Each character is one click: '1' for Button1 (Json) and '2' for Button2 (Visualizar Json), in
  // order.
  QTest::addColumn<QString>("buttons");
  QTest::addColumn<QStringList>("lines");
  QTest::addColumn<QString>("error");

  const QString two_items = kHeader + QStringLiteral("QtdTot:2") +
                            Item(1, "157", "1", "Pao frances", "2", "5,00", "10,00") +
                            Item(2, "257", "3", "Bolo de fuba", "1,5", "10,33", "15,50");
  const QStringList header = HeaderLines();
  QStringList listing = header;
  // A full listing: the header lines, the fixed internal sale code 999999, the item count, then
  // six lines for each item.
  listing << QStringLiteral("Código da venda interna: 999999")
          << QStringLiteral("Quantidade Produtos: 2")
          << ItemLines("157", "1", "Pao frances", "2", "5,00", "10,00")
          << ItemLines("257", "3", "Bolo de fuba", "1,5", "10,33", "15,50");

  // Json appends the header lines below whatever the log pane already holds.
  QTest::newRow("Json appends the header") << two_items << "previous"
                                           << "1" << (QStringList{"previous"} + header) << "";
  QTest::newRow("Json twice") << two_items << ""
                              << "11" << (header + header) << "";
  // Visualizar Json empties the log pane first, so "previous" is gone and a second click gives one
  // listing, not two.
  QTest::newRow("Visualizar Json empties first") << two_items << "previous"
                                                 << "2" << listing << "";
  QTest::newRow("Visualizar Json twice, one listing") << two_items << ""
                                                      << "22" << listing << "";

  QStringList zero = header;
  zero << QStringLiteral("Código da venda interna: 999999")
       << QStringLiteral("Quantidade Produtos: 0");
  // The count is the text between "QtdTot:" and the first {"IDVenda; here it is "0", so no item
  // lines follow.
  QTest::newRow("count 0") << kHeader + QStringLiteral("QtdTot:0{\"IDVenda") << ""
                           << "2" << zero << "";
  QStringList spaced = header;
  spaced << QStringLiteral("Código da venda interna: 999999")
         << QStringLiteral("Quantidade Produtos:  1 ")
         << ItemLines("157", "1", "Pao frances", "2", "5,00", "10,00");
  // The count's spaces are shown as they stand, while " 1 " still counts as one item.
  QTest::newRow("count with spaces") << kHeader + QStringLiteral("QtdTot: 1 ") +
                                            Item(1, "157", "1", "Pao frances", "2", "5,00", "10,00")
                                     << ""
                                     << "2" << spaced << "";

  QStringList no_items = header;
  no_items << QStringLiteral("Código da venda interna: 999999")
           << QStringLiteral("Quantidade Produtos: ");
  // Without any IDVenda the count is empty, so the parse fails after the count line is written and
  // no item follows.
  QTest::newRow("no IDVenda: stops at the count")
      << kHeader << ""
      << "2" << no_items << "'' is not a valid integer value.";

  QString eleven = kHeader + QStringLiteral("QtdTot:11");
  QStringList eleven_lines = header;
  eleven_lines << QStringLiteral("Código da venda interna: 999999")
               << QStringLiteral("Quantidade Produtos: 11");
  for (int i = 1; i <= 11; ++i) {
    // Item 9's sale id has leading zeros, to show how items 10 and 11 list it.
    const QString id = i == 9 ? QStringLiteral("0042") : QString::number(100 + i);
    const QString n = QString::number(i);
    eleven += Item(i, id, n, "P" + n, n, n + ",00", n + "0,00");
    // Items 10 and 11 list 42, item 9's id read as a number, while their other fields are their
    // own.
    eleven_lines << ItemLines(i >= 10 ? QStringLiteral("42") : id, n, "P" + n, n, n + ",00",
                              n + "0,00");
  }
  QTest::newRow("eleven items") << eleven << ""
                                << "2" << eleven_lines << "";

  // Item 2 of 3 missing: the listing stops before its "ID Venda: " line.
  QStringList missing = header;
  missing << QStringLiteral("Código da venda interna: 999999")
          << QStringLiteral("Quantidade Produtos: 3")
          << ItemLines("157", "1", "Pao frances", "2", "5,00", "10,00");
  QTest::newRow("missing item below 10")
      << kHeader + QStringLiteral("QtdTot:3") +
             Item(1, "157", "1", "Pao frances", "2", "5,00", "10,00")
      << ""
      << "2" << missing << "'' is not a valid integer value.";

  // Items 10 and 11 absent from the text: listed anyway, with item 9's sale id.
  QString nine = kHeader + QStringLiteral("QtdTot:10");
  QStringList nine_lines = header;
  nine_lines << QStringLiteral("Código da venda interna: 999999")
             << QStringLiteral("Quantidade Produtos: 10");
  for (int i = 1; i <= 9; ++i) {
    const QString n = QString::number(i);
    nine += Item(i, n + "7", n, "P", "1", "1,00", "1,00");
    nine_lines << ItemLines(n + "7", n, "P", "1", "1,00", "1,00");
  }
  // Item 10 is listed with item 9's sale id and empty fields, since the text holds nothing for it.
  nine_lines << ItemLines("97", "", "", "", "", "");
  QTest::newRow("missing item 10") << nine << ""
                                   << "2" << nine_lines << "";

  // A sale id that is not a number stops the listing after the count line, before any item line.
  QTest::newRow("sale id not a number")
      << kHeader + QStringLiteral("QtdTot:1") + Item(1, "A1", "1", "P", "1", "1,00", "1,00") << ""
      << "2"
      << (header + QStringList{QStringLiteral("Código da venda interna: 999999"),
                               QStringLiteral("Quantidade Produtos: 1")})
      << "'A1' is not a valid integer value.";

  // An empty request pane still gives the ten header labels, each with no value.
  QStringList empty_header = {
      "Data: ",        "Cliente: ",     "IDCliente: ", "Vendedor: ",    "Desconto: ",
      "Valor Total: ", "Forma PGTO.: ", "Parcelas: ",  "Observações: ", "Mesa: "};
  QTest::newRow("empty pane, Json") << ""
                                    << ""
                                    << "1" << empty_header << "";
  QTest::newRow("empty pane, Visualizar Json")
      << ""
      << ""
      << "2"
      << (empty_header + QStringList{QStringLiteral("Código da venda interna: 999999"),
                                     QStringLiteral("Quantidade Produtos: ")})
      << "'' is not a valid integer value.";
}

void PrincipalTest::viewer() {
  QFETCH(QString, pane);
  QFETCH(QString, before);
  QFETCH(QString, buttons);
  QFETCH(QStringList, lines);
  QFETCH(QString, error);
  Rig rig;
  rig.WritePort();
  rig.Start();
  TFrmPrincipal& f = *rig.form;
  // The request pane is filled as an order call fills it, from a session thread.
  std::thread session([&] {
    f.Console().SetRequestPane(pane.toStdU16String());
    f.Console().SetLogPane(before.toStdU16String());
  });
  session.join();
  // The session's pane writes arrive as posted events, so they are delivered before the buttons
  // are clicked.
  QCoreApplication::sendPostedEvents();
  // The action shows Button1 and Button2, which start hidden.
  f.Visualizar1->trigger();
  for (QChar b : buttons) {
    QTest::mouseClick(b == QLatin1Char('1') ? f.Button1 : f.Button2, Qt::LeftButton);
  }
  QCOMPARE(LogLines(f), lines);
  QCOMPARE(rig.dialogs.errors, error.isEmpty() ? QStringList() : QStringList{error});
  QCOMPARE(f.Memo1->toPlainText(), pane);  // the viewer only reads the request pane
}

void PrincipalTest::writesFromManySessionsArriveWholeAndInOrder() {
  Rig rig;
  rig.WritePort();
  rig.Start();
  TFrmPrincipal& f = *rig.form;
  // 8 threads of 250 lines each, so the log must end with 2000 lines.
  constexpr int kThreads = 8;
  constexpr int kLines = 250;
  std::vector<std::thread> sessions;
  for (int t = 0; t < kThreads; ++t) {
    sessions.emplace_back([&f, t] {
      for (int i = 0; i < kLines; ++i) {
        // Each line splits on spaces into six parts: "session", the thread, "line", the index,
        // "Código" and 40 copies of the thread's letter. A line split or mixed with another would
        // break that count or the letters.
        const QString line = QStringLiteral("session %1 line %2 Código ").arg(t).arg(i) +
                             QString(40, QLatin1Char('a' + t));
        f.Console().AppendLogLine(line.toStdU16String());
        f.Console().SetLabel(ConsoleLabel::Label3,
                             QStringLiteral("%1:%2").arg(t).arg(i).toStdU16String());
      }
    });
  }
  for (auto& s : sessions) s.join();
  // All writes were posted from session threads; they are delivered here before the log is read.
  QCoreApplication::sendPostedEvents();
  const QStringList lines = LogLines(f);
  QCOMPARE(lines.size(), kThreads * kLines);
  std::vector<int> next(kThreads, 0);
  for (const QString& line : lines) {
    const QStringList parts = line.split(QLatin1Char(' '));
    QCOMPARE(parts.size(), 6);
    const int t = parts[1].toInt();
    QVERIFY(t >= 0 && t < kThreads);
    QCOMPARE(parts[3].toInt(), next[t]);                    // each session's lines in its order
    QCOMPARE(parts[5], QString(40, QLatin1Char('a' + t)));  // and whole
    ++next[t];
  }
  // Each thread's 250 lines all arrived, with none lost or repeated.
  for (int t = 0; t < kThreads; ++t) QCOMPARE(next[t], kLines);
  // The label shows some session's last write.
  const QStringList last = f.Label3->text().split(QLatin1Char(':'));
  QCOMPARE(last.size(), 2);
  // Whichever session wrote last, its last write was index 249.
  QCOMPARE(last[1].toInt(), kLines - 1);
  QVERIFY(rig.dialogs.errors.isEmpty());
}

void PrincipalTest::writesOfOneSessionKeepTheirOrder() {
  Rig rig;
  rig.WritePort();
  rig.Start();
  TFrmPrincipal& f = *rig.form;
  std::thread session([&f] {
    ConsoleSeam& c = f.Console();
    // Each call below comes from one thread, so the panes and labels have to end in the state of
    // its last call.
    c.SetRequestPane(u"first request");
    c.SetLogPane(u"old log");
    c.AppendLogLine(u"old line");
    // Clearing removes "old log" and "old line", so only the three later lines remain.
    c.ClearLogPane();
    c.AppendLogLine(u"Cliente: ANA");
    // Text appended with CRLF shows as two lines in the log pane.
    c.AppendLogLine(u"Mesa: 07\r\nsecond line");
    c.SetRequestPane(u"second\r\nrequest");
    for (ConsoleLabel l : {ConsoleLabel::Label2, ConsoleLabel::Label3, ConsoleLabel::Label4,
                           ConsoleLabel::Label5, ConsoleLabel::LbNome}) {
      c.SetLabel(l, u"old");
      // Only the second write of each label may remain; for example Label2 ends as "new Label2".
      c.SetLabel(l, UString(u"new ") + U(ConsoleLabelName(l)));
    }
  });
  session.join();
  QCoreApplication::sendPostedEvents();
  // The pane shows the line break as "\n", while PaneText gives back the CRLF it was set with.
  QCOMPARE(f.Memo1->toPlainText(), QStringLiteral("second\nrequest"));
  QCOMPARE(TFrmPrincipal::PaneText(f.Memo1), u"second\r\nrequest");
  QCOMPARE(LogLines(f), (QStringList{"Cliente: ANA", "Mesa: 07", "second line"}));
  QCOMPARE(f.Label2->text(), QStringLiteral("new Label2"));
  QCOMPARE(f.Label3->text(), QStringLiteral("new Label3"));
  QCOMPARE(f.Label4->text(), QStringLiteral("new Label4"));
  QCOMPARE(f.Label5->text(), QStringLiteral("new Label5"));
  QCOMPARE(f.LbNome->text(), QStringLiteral("new LbNome"));
  QVERIFY(f.Label5->width() >= f.Label5->sizeHint().width());  // sized to its caption
}

void PrincipalTest::errorBoxFromASessionHoldsItUntilClosed() {
  Rig rig;
  rig.WritePort();
  rig.Start();
  TFrmPrincipal& f = *rig.form;
  // Atomic because the session thread writes it while the GUI thread polls it.
  std::atomic<bool> returned{false};
  int boxes_when_returned = -1;
  std::thread session([&] {
    // Called from a session thread: the box has to be raised on the GUI thread, and the call waits
    // for that.
    f.Console().ShowErrorBox(u"Falha na conexão");
    boxes_when_returned = rig.dialogs.error_count.load();
    returned = true;
  });
  while (!returned) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  session.join();
  QCOMPARE(boxes_when_returned, 1);  // it returned only after the box was shown and closed
  // A full stop is added to a message that lacks one.
  QCOMPARE(rig.dialogs.errors, QStringList{"Falha na conexão."});
  // The box was raised on the GUI thread, not on the session's.
  QCOMPARE(rig.dialogs.on_gui_thread, std::vector<bool>{true});
  // From the window's own thread the box is shown at once.
  f.Console().ShowErrorBox(u"Já termina em ponto.");
  QCOMPARE(rig.dialogs.errors.size(), 2);
  QCOMPARE(rig.dialogs.errors[1], QStringLiteral("Já termina em ponto."));
}

void PrincipalTest::waitingErrorBoxDoesNotHoldTheHostsStop() {
  Rig rig;
  rig.WritePort();
  rig.Start();
  TFrmPrincipal& f = *rig.form;
  // Set by the session only once ShowErrorBox has returned.
  std::atomic<bool> returned{false};
  std::thread session([&] {
    f.Console().ShowErrorBox(u"never shown");
    returned = true;
  });
  // The window is busy (no events processed) when the operator stops the host; the waiting
  // session is let go instead of holding the stop forever.
  while (f.Console().WaitingBoxes() != 1) std::this_thread::yield();
  // The handler is called directly so no events run; the stop has to release the waiting session
  // on its own.
  f.BtnIniciarClick();
  // The join ends only because the stop released the session.
  session.join();
  QVERIFY(returned);
  QCOMPARE(rig.Caption(), QStringLiteral("Iniciar"));
  QCoreApplication::sendPostedEvents();
  QVERIFY(rig.dialogs.errors.isEmpty());  // the released box is not shown later
}

}  // namespace norvane

// Creates the application object and runs each private slot of PrincipalTest, with every _data row
// in turn.
QTEST_MAIN(norvane::PrincipalTest)
#include "principal_test.moc"
