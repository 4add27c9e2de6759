// FrmPrincipal: the operator's console window. It lets the operator choose the port, start
// and stop the remote-call host, switch the five options (kept as marker files in the
// program's folder), and shows the request pane, the log pane and the status labels that
// remote calls write through the console seam.
//
// Threads: the window, its controls and every routine below belong to the thread that
// created the window (the GUI thread). Only Console() may be used from other threads.
#pragma once

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QToolButton>
#include <QWidget>
#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "console_logic/host_switch.h"
#include "console_seam/console_seam.h"

namespace norvane {

class TServerContainer1;
class TFrmPrincipal;

// The window's modal dialogs, replaceable so that tests can answer them. Called on the GUI
// thread only.
class ConsoleDialogs {
 public:
  virtual ~ConsoleDialogs() = default;
  // A warning with OK and Cancel; true for OK. Escape and closing the box count as Cancel.
  virtual bool ConfirmWarning(QWidget* parent, const QString& text) = 0;
  // The error box: `text` as shown, with an OK button; returns once it is closed.
  virtual void ErrorBox(QWidget* parent, const QString& text) = 0;
};

// The real dialogs, with QMessageBox.
class QtConsoleDialogs : public ConsoleDialogs {
 public:
  bool ConfirmWarning(QWidget* parent, const QString& text) override;
  void ErrorBox(QWidget* parent, const QString& text) override;
};

// The console seam of the window. Every write is queued to the GUI thread and applied there
// in the order it was made (per calling thread; calls from different threads are applied in
// the order they were queued); a write never waits for the GUI. Option() answers from a
// mirror that the GUI thread updates the moment a box changes, so it never waits either.
// ShowErrorBox from a session thread holds that thread until the operator closes the box;
// from the GUI thread it shows the box modally.
class QtConsole : public ConsoleSeam {
 public:
  explicit QtConsole(TFrmPrincipal& form) : form_(form) {}

  void SetRequestPane(const UString& text) override;
  void ClearLogPane() override;
  void AppendLogLine(const UString& line) override;
  void SetLogPane(const UString& text) override;
  void SetLabel(ConsoleLabel label, const UString& text) override;
  bool Option(ConsoleOption option) override;
  void ShowErrorBox(const UString& message) override;

  // GUI thread: lets every session thread that waits for an error box go on without it
  // (the box is not shown). Needed before the host stops, since stopping waits for the
  // sessions. With `for_good`, later boxes are not shown either (program end).
  void ReleaseWaitingBoxes(bool for_good);
  // Session threads waiting for their error box right now (any thread).
  size_t WaitingBoxes();

 private:
  friend class TFrmPrincipal;
  struct WaitingBox {
    bool done = false;
  };
  void SetMirror(ConsoleOption option, bool ticked);

  TFrmPrincipal& form_;
  std::array<std::atomic<bool>, 5> mirror_{};
  std::mutex box_mutex_;
  std::condition_variable box_closed_;
  std::vector<std::shared_ptr<WaitingBox>> waiting_;  // guarded by box_mutex_
  bool boxes_off_ = false;                            // guarded by box_mutex_
};

class TFrmPrincipal : public QWidget {
  Q_OBJECT

 public:
  // Creates the window and its controls and runs FormCreate (errors go to the error box).
  // `dialogs` (not owned) defaults to the real message boxes. The tray icon is created only
  // where a system tray exists.
  explicit TFrmPrincipal(std::string program_folder, ConsoleDialogs* dialogs = nullptr,
                         QWidget* parent = nullptr);
  ~TFrmPrincipal() override;

  // The host that BtnIniciar starts and stops; set before the window is first shown.
  // Not owned; must outlive the window's use of it (the program destroys it first and
  // clears it here).
  void SetServerContainer(TServerContainer1* container) { host_.SetContainer(container); }
  // The seam through which remote calls reach this window (any thread).
  QtConsole& Console() { return console_; }
  const std::string& ProgramFolder() const { return folder_; }

  // Controls, in their order of creation.
  QLabel* Label1;
  QLineEdit* EdtPort;
  QPushButton* BtnIniciar;
  QPlainTextEdit* Memo1;
  QPushButton* Button1;
  QLabel* Label2;
  QLabel* Label3;
  QPushButton* Button2;
  QMenu* PopupMenu1;
  QAction* Visualizar1;
  QCheckBox* CHPre;
  QPlainTextEdit* MemoSalvar;
  QCheckBox* CHEstoque;
  QCheckBox* CHFat;
  QLabel* Label4;
  QPlainTextEdit* Memo2;
  QCheckBox* CHMesa;
  QLabel* LbNome;
  QLabel* Label5;
  QCheckBox* ChNomeDupl;
  QCheckBox* CheckBox1;
  QSystemTrayIcon* TrayIcon1;  // null where no system tray exists
  QMenu* PopupMenu2;
  QAction* Abrirconfiguraes1;
  QAction* Finalizarsistema1;
  QFrame* Panel1;
  QLabel* Image1;
  QToolButton* SpeedButton1;
  QFrame* Bevel1;
  QToolButton* SpeedButton2;

  // Event routines. Each shows its own errors in the error box and stops there.
  void FormCreate();
  void FormShow();
  bool FormCloseQuery();  // true: the close may go on
  void BtnIniciarClick();
  void CHFatClick();
  void CHMesaClick();
  void ChNomeDuplClick();
  void CHEstoqueClick();
  void CHPreClick();
  void SpeedButton1Click();
  void SpeedButton2Click();
  void Visualizar1Click();
  void Abrirconfiguraes1Click();
  void Finalizarsistema1Click();
  void Button1Click();
  void Button2Click();

  // The text of a multi-line pane as the routines read it: lines joined by CR LF.
  static UString PaneText(const QPlainTextEdit* pane);

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  friend class QtConsole;
  void CreateControls();
  void ShowError(const std::exception& e);
  QCheckBox* Box(ConsoleOption option) const;
  // The option click routine of `option`; raises on a marker file that cannot be written.
  void OptionClick(ConsoleOption option);
  // A restore: ticks the box if it is not ticked, which runs its click routine (raising).
  void Tick(ConsoleOption option);
  void ReadPort();   // raises
  void StartStop();  // raises
  // Stops the host, which waits for the calls running (up to the stop bound), on a thread
  // of its own: the window keeps painting meanwhile and takes no input. Raises the stop's
  // error.
  void StopHost();
  void AppendLogLine(const UString& line);

  std::string folder_;
  QtConsoleDialogs own_dialogs_;
  ConsoleDialogs* dialogs_;
  QtConsole console_;
  HostSwitch host_;
  bool finalizing_ = false;
};

}  // namespace norvane
