// norvane-console: the program with its console window. Start-up order: the window is
// created (its creation restore runs), then the remote-call host's container, then the
// window is shown (its show restore runs and the host starts). At the end the container
// goes first (every session closes), then the window with its tray icon.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "console/principal.h"
#include "console/qt_look.h"
#include "database/server_methods.h"
#include "host/credentials.h"
#include "host/server_container.h"
#include "rtl/sysutils.h"

namespace {

// SIGINT and SIGTERM end the event loop like "Finalizar sistema", so that the host stops
// and every session closes before the program ends. The handler only writes a byte; the
// event loop reads it.
int g_signal_pipe[2] = {-1, -1};

void OnSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto n = ::write(g_signal_pipe[1], &byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Norvane - Mobile OFFLINE"));
  std::string folder = norvane::ProgramFolder();
  const QStringList args = QApplication::arguments();
  for (qsizetype i = 1; i < args.size(); ++i) {
    if (args[i] == QLatin1String("--home") && i + 1 < args.size()) {
      folder = std::filesystem::absolute(args[++i].toStdString()).string();
    } else if (args[i] != QLatin1String("--headless")) {
      std::fprintf(stderr, "usage: norvane-console [--home DIR]\n");
      return 2;
    }
  }
  norvane::InitFormatSettings();
  norvane::ApplyCalmPalette(app);
  // The tray keeps the program running while the window is hidden.
  QApplication::setQuitOnLastWindowClosed(false);

  norvane::TFrmPrincipal FrmPrincipal(folder);  // FormCreate
  std::unique_ptr<norvane::TServerContainer1> ServerContainer1;
  try {
    ServerContainer1 = std::make_unique<norvane::TServerContainer1>(
        norvane::HostOptions{folder, &FrmPrincipal.Console(), norvane::ReadServerSettings(folder)});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "norvane-console: %s\n", e.what());
    return 1;
  }
  FrmPrincipal.SetServerContainer(ServerContainer1.get());

  std::unique_ptr<QSocketNotifier> signal_notifier;
  if (::pipe2(g_signal_pipe, O_CLOEXEC) == 0) {
    signal_notifier = std::make_unique<QSocketNotifier>(g_signal_pipe[0], QSocketNotifier::Read);
    QObject::connect(signal_notifier.get(), &QSocketNotifier::activated,
                     [] { QCoreApplication::exit(0); });
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
  }
  std::signal(SIGPIPE, SIG_IGN);

  FrmPrincipal.show();  // FormShow: the host starts
  const int rc = QApplication::exec();

  // Sessions waiting for an error box must not hold the host's stop.
  FrmPrincipal.Console().ReleaseWaitingBoxes(true);
  FrmPrincipal.SetServerContainer(nullptr);
  ServerContainer1.reset();
  return rc;
}
