// The console window on a real X server (Xvfb): the tray icon with its hint and menu, "X"
// hiding the window into the tray and "Abrir configurações" bringing it back. The tray
// needs a tray host; the test starts trayer when it is installed and skips the tray cases
// with a message where no tray can be had. With NORVANE_SCREENSHOT=FILE it also writes a
// picture of the running window showing an order in the panes. The program norvane-console
// itself ends on the operator's stop request (SIGTERM).
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "client/remote_client.h"
#include "console/principal.h"
#include "console/principal_layout.h"
#include "database/connection_settings.h"
#include "database/demo/demo_database.h"
#include "host/credentials.h"
#include "host/server_container.h"
#include "rtl/sysutils.h"
#include "test_support/held_port.h"
#include "test_support/program_folder.h"

namespace norvane {
namespace {

class SilentDialogs : public ConsoleDialogs {
 public:
  bool ConfirmWarning(QWidget*, const QString& text) override {
    confirms << text;
    return false;
  }
  void ErrorBox(QWidget*, const QString& text) override { errors << text; }
  QStringList confirms;
  QStringList errors;
};

// Porta.txt's text naming a port nobody listens on (the window refuses port 0).
QByteArray FreePortText() {
  return QByteArray::number(test_support::UnusedPortBelowEphemeralRange());
}

// A program folder with the window and a started host on the port of Porta.txt.
struct Program {
  explicit Program(const QByteArray& port) {
    QFile f(dir.filePath("Porta.txt"));
    if (f.open(QIODevice::WriteOnly)) f.write(port);
    f.close();
    form = std::make_unique<TFrmPrincipal>(dir.path().toStdString(), &dialogs);
    ServerSettings settings;
    settings.user = "operator";
    settings.password_hash = "configured";
    container = std::make_unique<TServerContainer1>(
        HostOptions{dir.path().toStdString(), &form->Console(), settings});
    form->SetServerContainer(container.get());
    form->show();
  }
  ~Program() {
    form->Console().ReleaseWaitingBoxes(true);
    form->SetServerContainer(nullptr);
    container.reset();
    form.reset();
  }
  QTemporaryDir dir;
  SilentDialogs dialogs;
  std::unique_ptr<TFrmPrincipal> form;
  std::unique_ptr<TServerContainer1> container;
};

// The order of the demonstration, as the mobile application sends it.
const char kOrderFile[] = "../docs/examples/order-table-12.txt";

}  // namespace

class XvfbTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void trayIconHintAndMenu();
  void xHidesToTheTrayAndAbrirconfiguracoesShowsAgain();
  void screenshot();
  void programEndsOnStopRequest_data();
  void programEndsOnStopRequest();

 private:
  QProcess tray_host_;
  QString no_tray_;  // why there is no tray, empty when there is one
};

void XvfbTest::initTestCase() {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) {
    QSKIP("needs an X server (run under xvfb-run with QT_QPA_PLATFORM=xcb)");
  }
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    const QString trayer = QStandardPaths::findExecutable(QStringLiteral("trayer"));
    if (trayer.isEmpty()) {
      no_tray_ = QStringLiteral("no tray host: trayer is not installed");
      return;
    }
    tray_host_.start(trayer, {"--edge", "top", "--align", "right", "--widthtype", "request",
                              "--height", "32", "--SetDockType", "true"});
    if (!tray_host_.waitForStarted()) {
      no_tray_ = QStringLiteral("no tray host: trayer did not start");
      return;
    }
    // The tray host takes the tray selection once it is up.
    QTRY_VERIFY_WITH_TIMEOUT(
        QSystemTrayIcon::isSystemTrayAvailable() || tray_host_.state() == QProcess::NotRunning,
        20000);
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
      no_tray_ = QStringLiteral("no tray host: trayer ended without providing a tray");
    }
  }
}

void XvfbTest::cleanupTestCase() {
  if (tray_host_.state() != QProcess::NotRunning) {
    tray_host_.terminate();
    tray_host_.waitForFinished();
  }
}

void XvfbTest::trayIconHintAndMenu() {
  if (!no_tray_.isEmpty()) QSKIP(qPrintable(no_tray_));
  Program p(FreePortText());
  TFrmPrincipal& f = *p.form;
  QVERIFY(f.TrayIcon1 != nullptr);
  QVERIFY(f.TrayIcon1->isVisible());
  QCOMPARE(f.TrayIcon1->toolTip(), QStringLiteral("Norvane - Server"));
  QCOMPARE(f.TrayIcon1->contextMenu(), f.PopupMenu2);
  QStringList items;
  for (QAction* a : f.PopupMenu2->actions()) items << a->text();
  QCOMPARE(items, (QStringList{QStringLiteral("Abrir configurações"),
                               QStringLiteral("Finalizar sistema")}));
  QVERIFY(!f.TrayIcon1->icon().isNull());
  // Left click and double click do nothing.
  emit f.TrayIcon1->activated(QSystemTrayIcon::Trigger);
  emit f.TrayIcon1->activated(QSystemTrayIcon::DoubleClick);
  QVERIFY(f.isVisible());
  QVERIFY(p.dialogs.errors.isEmpty());
}

void XvfbTest::xHidesToTheTrayAndAbrirconfiguracoesShowsAgain() {
  if (!no_tray_.isEmpty()) QSKIP(qPrintable(no_tray_));
  Program p(FreePortText());
  TFrmPrincipal& f = *p.form;
  QVERIFY(QTest::qWaitForWindowExposed(&f));
  QCOMPARE(f.BtnIniciar->text(), QStringLiteral("Parar"));
  QTest::mouseClick(f.BtnIniciar, Qt::LeftButton);  // the operator stops the host
  QCOMPARE(f.BtnIniciar->text(), QStringLiteral("Iniciar"));
  QTest::mouseClick(f.SpeedButton1, Qt::LeftButton);  // "X"
  QVERIFY(f.isHidden());
  QVERIFY(!f.isMinimized());
  QVERIFY(f.TrayIcon1->isVisible());
  f.Abrirconfiguraes1->trigger();
  QVERIFY(f.isVisible());
  QCOMPARE(f.BtnIniciar->text(), QStringLiteral("Parar"));  // shown again: started again
  QVERIFY(p.container->DSServer1.Started());
  QVERIFY(p.dialogs.confirms.isEmpty());
  QVERIFY(p.dialogs.errors.isEmpty());
}

// A real order sent by a client through the host appears in the request pane and its log in
// the log pane; with NORVANE_SCREENSHOT=FILE the window is pictured then.
void XvfbTest::screenshot() {
  // The demo database; the folder is the working directory while it lives, since the
  // data-link file is taken from there.
  const test_support::ProgramFolder program("norvane-xvfb", test_support::Backend::Native,
                                            test_support::ProgramFolder::Contents::kDemoData);
  QVERIFY(!program.dir().empty());
  const std::string folder = program.dir().string();
  WriteCredentials(folder, "garcom", "senha");
  SetFormatSettings(BrazilianFormatSettings());  // the order's amounts use a decimal comma

  // The picture shows the port box, so the host gets a number rather than port 0.
  const quint16 port = test_support::UnusedPortBelowEphemeralRange();
  QVERIFY(port != 0);
  {
    QFile f(QString::fromStdString(folder + "/Porta.txt"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray::number(port));
  }
  SilentDialogs dialogs;
  TFrmPrincipal f(folder, &dialogs);
  TServerContainer1 container(HostOptions{folder, &f.Console(), ReadServerSettings(folder)});
  f.SetServerContainer(&container);
  f.show();
  QVERIFY(QTest::qWaitForWindowExposed(&f));
  QVERIFY(container.DSServer1.Started());
  f.CHEstoque->setChecked(true);

  QFile order_file(QFINDTESTDATA(kOrderFile));
  QVERIFY(order_file.open(QIODevice::ReadOnly));
  const std::string order = order_file.readAll().toStdString();
  std::string answer;
  std::thread mobile([&] {
    RemoteClient client(ClientOptions{"127.0.0.1", port, "garcom", "senha"});
    answer = Utf8(client.Call("ReverseString", {U(order)}).value_or(u""));
  });
  QTRY_VERIFY_WITH_TIMEOUT(f.Memo2->toPlainText().contains(QStringLiteral("Valor Total: 15,50")),
                           30000);
  mobile.join();
  QVERIFY2(answer.ends_with("\r\rEnviado com sucesso!"), answer.c_str());
  QCOMPARE(f.Memo1->toPlainText().toStdString(), order);
  QVERIFY(f.Memo2->toPlainText().contains(QStringLiteral("Código da venda interna: 4")));
  QVERIFY(dialogs.errors.isEmpty());

  const QString out = qEnvironmentVariable("NORVANE_SCREENSHOT");
  if (!out.isEmpty()) {
    f.Memo2->verticalScrollBar()->setValue(0);
    QCoreApplication::processEvents();
    const QPixmap shot = f.grab();
    QCOMPARE(shot.size(), QSize(principal_layout::kWindowWidth, principal_layout::kWindowHeight));
    QVERIFY(QDir().mkpath(QFileInfo(out).absolutePath()));
    QVERIFY2(shot.save(out, "PNG"), qPrintable(out));
  }
  f.Console().ReleaseWaitingBoxes(true);
  f.SetServerContainer(nullptr);
  container.DSServer1.Stop();
}

void XvfbTest::programEndsOnStopRequest_data() {
  QTest::addColumn<bool>("port_taken");
  QTest::newRow("host listening") << false;
  // The host cannot start: the show's error box is open, in its own event loop.
  QTest::newRow("start-up error box open") << true;
}

void XvfbTest::programEndsOnStopRequest() {
  QFETCH(bool, port_taken);
  // The demo database and credentials, as the program would find them installed; the
  // data-link file is taken from the working directory.
  const test_support::ProgramFolder home("norvane-xvfb-stop", test_support::Backend::Native,
                                         test_support::ProgramFolder::Contents::kDemoData);
  QVERIFY(!home.dir().empty());
  const QString folder = QString::fromStdString(home.dir().string());
  WriteCredentials(home.dir().string(), "garcom", "senha");
  test_support::HeldPort held;
  QVERIFY(held.port() != 0);
  const std::uint16_t port =
      port_taken ? held.port() : test_support::UnusedPortBelowEphemeralRange();
  QVERIFY(port != 0);
  QFile porta(folder + QStringLiteral("/Porta.txt"));
  QVERIFY(porta.open(QIODevice::WriteOnly));
  porta.write(QByteArray::number(port));
  porta.close();

  QProcess program;
  program.setProgram(QStringLiteral(NORVANE_CONSOLE_PROGRAM));
  program.setArguments({QStringLiteral("--home"), folder});
  program.setWorkingDirectory(folder);
  program.setProcessChannelMode(QProcess::ForwardedChannels);
  program.start();
  QVERIFY2(program.waitForStarted(), qPrintable(program.errorString()));
  auto end = qScopeGuard([&] {
    if (program.state() != QProcess::NotRunning) {
      program.kill();
      program.waitForFinished();
    }
  });
  if (port_taken) {
    // Time for the box to open; a request that comes before it ends the program as well.
    QTest::qWait(2000);
  } else {
    bool listening = false;
    for (int i = 0; i < 200 && !listening; ++i) {
      QTcpSocket probe;
      probe.connectToHost(QStringLiteral("127.0.0.1"), port);
      listening = probe.waitForConnected(100);
      if (!listening) QTest::qWait(100);
    }
    QVERIFY2(listening, "the program's host does not listen");
  }
  QCOMPARE(program.state(), QProcess::Running);
  program.terminate();  // SIGTERM
  QVERIFY2(program.waitForFinished(15000), "still running 15 s after SIGTERM");
  QCOMPARE(program.exitStatus(), QProcess::NormalExit);
  QCOMPARE(program.exitCode(), 0);
}

}  // namespace norvane

QTEST_MAIN(norvane::XvfbTest)
#include "xvfb_qt_test.moc"
