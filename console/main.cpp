// norvane-console: the program with its console window. Start-up order: the window is
// created (its creation restore runs), then the remote-call host's container, then the
// window is shown (its show restore runs and the host starts). At the end the container
// goes first (every session closes), then the window with its tray icon.
#include <QApplication>
#include <atomic>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "console/principal.h"
#include "console/qt_look.h"
#include "database/server_methods.h"
#include "host/credentials.h"
#include "host/server_container.h"
#include "platform/process.h"
#include "rtl/sysutils.h"

int main(int argc, char** argv) {
  // The operator's requests to stop (SIGINT and SIGTERM, Ctrl+C, logging off, ...) end the
  // event loop like "Finalizar sistema", so that the host stops and every session closes
  // before the program ends. Taken before any thread starts, Qt's own included.
  norvane::platform::StopRequests stop_requests;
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

  std::atomic<bool> stop_requested{false};
  std::thread stop_waiter([&stop_requests, &stop_requested, &app] {
    if (stop_requests.Wait() != nullptr) {
      stop_requested = true;
      QMetaObject::invokeMethod(
          &app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    }
  });

  FrmPrincipal.show();  // FormShow: the host starts
  // A request taken while the show ran (in its error box, say) ended that box's loop only.
  const int rc = stop_requested ? 0 : QApplication::exec();
  stop_requests.Dismiss(stop_waiter);
  stop_waiter.join();

  // Sessions waiting for an error box must not hold the host's stop.
  FrmPrincipal.Console().ReleaseWaitingBoxes(true);
  FrmPrincipal.SetServerContainer(nullptr);
  ServerContainer1.reset();
  return rc;
}
