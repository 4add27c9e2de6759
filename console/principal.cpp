/*
 * Implements the console window, its dialogs and the seam that remote calls write through. Session
 * threads call QtConsole, which converts each text on the calling thread and queues the change to
 * the window's thread; Option() reads atomic mirrors that the box toggles keep up to date. An
 * error box from a session thread is registered in waiting_ under box_mutex_ and blocks that
 * thread until the box closes or ReleaseWaitingBoxes lets it go. TFrmPrincipal builds its
 * controls, restores ticked options from marker files in FormCreate and FormShow, starts the host
 * on show, and stops it on a worker thread while the window keeps painting.
 */
#include "console/principal.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMessageBox>
#include <QScreen>
#include <QShowEvent>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "console/principal_layout.h"
#include "console/qt_look.h"
#include "console_logic/console_files.h"
#include "console_logic/console_texts.h"
#include "console_logic/order_view.h"
#include "console_logic/pane_text.h"
#include "rtl/sysutils.h"

namespace norvane {
namespace {

namespace layout = principal_layout;
namespace texts = console_texts;

// The length is passed explicitly, so the view needs no terminating null.
QString Q(UStringView text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}
UString FromQ(const QString& text) { return text.toStdU16String(); }

// What a multi-line pane shows of `text`.
QString Shown(UStringView text) { return Q(PaneLines(text)); }

// Swallows typed characters that are not digits (a paste is not filtered).
class DigitsOnly : public QObject {
 public:
  using QObject::QObject;

 protected:
  // A key press is swallowed only when its text starts with a printable character and holds any
  // non-digit: "a" is dropped, "5" passes, and Backspace or the arrows (empty or non-printable
  // text) pass too.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      const QString typed = static_cast<QKeyEvent*>(event)->text();
      if (!typed.isEmpty() && typed.at(0).isPrint() &&
          std::any_of(typed.begin(), typed.end(), [](QChar c) { return !c.isDigit(); })) {
        return true;
      }
    }
    // Every other event goes on to the base handler, so the line edit still sees it.
    return QObject::eventFilter(watched, event);
  }
};

// The enum value indexes mirror_, which has five entries, one per option that Box() knows.
size_t Index(ConsoleOption option) { return static_cast<size_t>(option); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Dialogs

bool QtConsoleDialogs::ConfirmWarning(QWidget* parent, const QString& text) {
  // With no parent the box has an empty title.
  QMessageBox box(QMessageBox::Warning, parent ? parent->windowTitle() : QString(), text,
                  QMessageBox::Ok | QMessageBox::Cancel, parent);
  // Enter answers OK and Escape answers Cancel, as ConfirmWarning's contract needs.
  box.setDefaultButton(QMessageBox::Ok);
  box.setEscapeButton(QMessageBox::Cancel);
  return box.exec() == QMessageBox::Ok;
}

void QtConsoleDialogs::ErrorBox(QWidget* parent, const QString& text) {
  QMessageBox box(QMessageBox::Critical, parent ? parent->windowTitle() : QString(), text,
                  QMessageBox::Ok, parent);
  box.exec();
}

// ---------------------------------------------------------------------------------------
// The seam

void QtConsole::SetRequestPane(const UString& text) {
  // Shown(text) runs here, on the caller's thread, and the lambda keeps its own QString, so the
  // caller's text may go away before the queued call runs.
  QMetaObject::invokeMethod(
      &form_, [f = &form_, t = Shown(text)] { f->Memo1->setPlainText(t); }, Qt::QueuedConnection);
}

void QtConsole::ClearLogPane() {
  QMetaObject::invokeMethod(
      &form_, [f = &form_] { f->Memo2->clear(); }, Qt::QueuedConnection);
}

void QtConsole::AppendLogLine(const UString& line) {
  QMetaObject::invokeMethod(
      &form_, [f = &form_, t = Shown(line)] { f->Memo2->appendPlainText(t); },
      Qt::QueuedConnection);
}

void QtConsole::SetLogPane(const UString& text) {
  QMetaObject::invokeMethod(
      &form_, [f = &form_, t = Shown(text)] { f->Memo2->setPlainText(t); }, Qt::QueuedConnection);
}

void QtConsole::SetLabel(ConsoleLabel label, const UString& text) {
  QMetaObject::invokeMethod(
      &form_,
      [f = &form_, label, t = Q(text)] {
        // Stays null only for a label value outside the five cases, and then nothing is written.
        QLabel* l = nullptr;
        switch (label) {
          case ConsoleLabel::Label2:
            l = f->Label2;
            break;
          case ConsoleLabel::Label3:
            l = f->Label3;
            break;
          case ConsoleLabel::Label4:
            l = f->Label4;
            break;
          case ConsoleLabel::Label5:
            l = f->Label5;
            break;
          case ConsoleLabel::LbNome:
            l = f->LbNome;
            break;
        }
        if (l == nullptr) return;
        l->setText(t);
        l->adjustSize();  // labels size themselves to their caption
      },
      Qt::QueuedConnection);
}

// A lock-free read of the mirror, so a session thread never waits on the GUI thread here.
bool QtConsole::Option(ConsoleOption option) { return mirror_[Index(option)].load(); }

void QtConsole::SetMirror(ConsoleOption option, bool ticked) {
  mirror_[Index(option)].store(ticked);
}

void QtConsole::ShowErrorBox(const UString& message) {
  const QString text = Q(ErrorBoxText(message));
  // On the GUI thread the box is shown directly; queuing it and waiting would block the very
  // thread that has to show it.
  if (QThread::currentThread() == form_.thread()) {
    {
      std::lock_guard lock(box_mutex_);
      // After ReleaseWaitingBoxes(true) no box is shown at all.
      if (boxes_off_) return;
    }
    form_.dialogs_->ErrorBox(&form_, text);
    return;
  }
  // Shared, so the flag outlives whichever side finishes last: the waiting thread, the queued
  // lambda or the entry in waiting_.
  auto box = std::make_shared<WaitingBox>();
  {
    std::lock_guard lock(box_mutex_);
    if (boxes_off_) return;
    // Registered before the queuing, so a release that comes before the box appears still finds
    // this thread and lets it go.
    waiting_.push_back(box);
  }
  QMetaObject::invokeMethod(
      &form_,
      [this, box, text] {
        {
          std::lock_guard lock(box_mutex_);
          // The session was let go before the GUI reached this call; the box is skipped so the
          // operator is not shown an error nobody waits for.
          if (box->done) return;  // released while queued
        }
        form_.dialogs_->ErrorBox(&form_, text);
        {
          std::lock_guard lock(box_mutex_);
          box->done = true;
          // If a release already cleared waiting_, the erase finds nothing and does no harm.
          std::erase(waiting_, box);
        }
        box_closed_.notify_all();
      },
      Qt::QueuedConnection);
  std::unique_lock lock(box_mutex_);
  // The predicate covers both ways out (box closed, or released) and guards against spurious
  // wakeups.
  box_closed_.wait(lock, [&] { return box->done; });
}

size_t QtConsole::WaitingBoxes() {
  std::lock_guard lock(box_mutex_);
  return waiting_.size();
}

// Each waiting thread is marked done and woken. A box already on screen stays up until the
// operator closes it, but its session no longer waits for it. for_good also makes every later
// ShowErrorBox return at once.
void QtConsole::ReleaseWaitingBoxes(bool for_good) {
  {
    std::lock_guard lock(box_mutex_);
    for (const auto& box : waiting_) box->done = true;
    waiting_.clear();
    if (for_good) boxes_off_ = true;
  }
  box_closed_.notify_all();
}

// ---------------------------------------------------------------------------------------
// The window

TFrmPrincipal::TFrmPrincipal(std::string program_folder, ConsoleDialogs* dialogs, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      folder_(std::move(program_folder)),
      dialogs_(dialogs != nullptr ? dialogs : &own_dialogs_),
      console_(*this) {
  // The controls must exist first, because FormCreate reads EdtPort and ticks the boxes.
  CreateControls();
  FormCreate();
}

TFrmPrincipal::~TFrmPrincipal() {
  // No session thread may stay blocked on a window that is being destroyed.
  console_.ReleaseWaitingBoxes(true);
  if (TrayIcon1 != nullptr) TrayIcon1->hide();
}

void TFrmPrincipal::CreateControls() {
  setObjectName(QStringLiteral("FrmPrincipal"));
  setWindowTitle(Q(texts::kWindowTitle));
  QFont font;
  font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("DejaVu Sans")});
  font.setPixelSize(11);
  setFont(font);
  setFixedSize(layout::kWindowWidth, layout::kWindowHeight);
  // Centres the fixed-size window on the screen's available area, where a screen is known.
  if (const QScreen* s = screen()) {
    const QRect area = s->availableGeometry();
    move(area.center() - QPoint(width() / 2, height() / 2));
  }

  auto place = [](QWidget* w, const char* name, const layout::Place& at) {
    w->setObjectName(QString::fromLatin1(name));
    w->setGeometry(at.left, at.top, at.width, at.height);
  };
  // A caption wider than its box in the layout (in a font wider than the layout's) widens it.
  auto fit_width = [](QWidget* w) {
    // Only widens a control, and only when its size hint is wider than the layout's width; a
    // narrower caption keeps the layout's width.
    if (w->sizeHint().width() > w->width()) w->resize(w->sizeHint().width(), w->height());
  };
  auto label = [&](const char* name, const layout::Place& at, const char16_t* text) {
    auto* l = new QLabel(QString::fromUtf16(text), this);
    l->setTextFormat(Qt::PlainText);
    place(l, name, at);
    fit_width(l);
    return l;
  };
  auto check = [&](const char* name, const layout::Place& at, const char16_t* text) {
    auto* c = new QCheckBox(QString::fromUtf16(text), this);
    place(c, name, at);
    fit_width(c);
    return c;
  };

  Bevel1 = new QFrame(this);
  place(Bevel1, "Bevel1", layout::kBevel1);
  Bevel1->setFrameShape(QFrame::Box);
  Bevel1->setAttribute(Qt::WA_TransparentForMouseEvents);

  Label1 = label("Label1", layout::kLabel1, u"Selecionar porta");
  EdtPort = new QLineEdit(QStringLiteral("211"), this);
  place(EdtPort, "EdtPort", layout::kEdtPort);
  // The filter is parented to EdtPort, so it is deleted along with it.
  EdtPort->installEventFilter(new DigitsOnly(EdtPort));
  // The button caption comes from the host switch, so it matches whether the host is running.
  BtnIniciar = new QPushButton(Q(host_.Caption()), this);
  place(BtnIniciar, "BtnIniciar", layout::kBtnIniciar);

  Memo1 = new QPlainTextEdit(this);
  place(Memo1, "Memo1", layout::kMemo1);
  Memo1->setFrameShape(QFrame::Box);

  Button1 = new QPushButton(QStringLiteral("Json"), this);
  place(Button1, "Button1", layout::kButton1);
  // Button1 and Button2 start hidden; Visualizar1, from the context menu of Label3 or Label5,
  // shows them.
  Button1->hide();
  Label2 = label("Label2", layout::kLabel2, u"\"\"");
  Label3 = label("Label3", layout::kLabel3, u"Total de produtos:");
  Button2 = new QPushButton(QStringLiteral("Visualizar Json"), this);
  place(Button2, "Button2", layout::kButton2);
  Button2->hide();

  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
  Visualizar1 = PopupMenu1->addAction(Q(texts::kShowButtons));
  Visualizar1->setObjectName(QStringLiteral("Visualizar1"));

  CHPre = check("CHPre", layout::kCHPre, u"Tornar pré-venda");
  // MemoSalvar is created with its own name as its text and is kept hidden.
  MemoSalvar = new QPlainTextEdit(QStringLiteral("MemoSalvar"), this);
  place(MemoSalvar, "MemoSalvar", layout::kMemoSalvar);
  MemoSalvar->hide();
  CHEstoque = check("CHEstoque", layout::kCHEstoque, u"Baixar estoque");
  CHFat = check("CHFat", layout::kCHFat, u"Faturado (Orvalis)");
  Label4 = label("Label4", layout::kLabel4, u"\"\"");
  Memo2 = new QPlainTextEdit(this);
  place(Memo2, "Memo2", layout::kMemo2);
  Memo2->setFrameShape(QFrame::Box);
  CHMesa = check("CHMesa", layout::kCHMesa, u"Nome na mesa");
  LbNome = label("LbNome", layout::kLbNome, u"0");
  Label5 = label("Label5", layout::kLabel5, u"off");
  ChNomeDupl = check("ChNomeDupl", layout::kChNomeDupl, u"Permitir duplicar mesa nomes diferentes");
  CheckBox1 = check("CheckBox1", layout::kCheckBox1, u"Negar com estoque menor");
  // Label4 lies under the request pane.
  Label4->stackUnder(Memo1);

  PopupMenu2 = new QMenu(this);
  PopupMenu2->setObjectName(QStringLiteral("PopupMenu2"));
  Abrirconfiguraes1 = PopupMenu2->addAction(Q(texts::kTrayOpen));
  Abrirconfiguraes1->setObjectName(QStringLiteral("Abrirconfiguraes1"));
  Finalizarsistema1 = PopupMenu2->addAction(Q(texts::kTrayEnd));
  Finalizarsistema1->setObjectName(QStringLiteral("Finalizarsistema1"));
  // Set to null explicitly, because the destructor and SpeedButton1Click test it to find out
  // whether a tray exists.
  TrayIcon1 = nullptr;
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    TrayIcon1 = new QSystemTrayIcon(DrawTrayIcon(), this);
    TrayIcon1->setObjectName(QStringLiteral("TrayIcon1"));
    TrayIcon1->setToolTip(Q(texts::kTrayTip));
    TrayIcon1->setContextMenu(PopupMenu2);  // right click; left and double click do nothing
    TrayIcon1->show();
  }

  Panel1 = new QFrame(this);
  place(Panel1, "Panel1", layout::kPanel1);
  Panel1->setFrameShape(QFrame::Box);
  Image1 = new QLabel(Panel1);
  place(Image1, "Image1", layout::kImage1);
  Image1->setAlignment(Qt::AlignCenter);
  Image1->setPixmap(DrawLogo(QSize(layout::kImage1.width, layout::kImage1.height)));
  QFont big = font;
  big.setBold(true);
  big.setPixelSize(35);
  SpeedButton1 = new QToolButton(Panel1);
  // SpeedButton1 sits against the panel's right edge, less 1 pixel: with a panel 600 wide and
  // buttons 40 wide it lands at x 559, and SpeedButton2 then lands at x 519, just to its left.
  place(SpeedButton1, "SpeedButton1",
        {Panel1->width() - 1 - layout::kPanelButtonWidth, layout::kPanelButtonTop,
         layout::kPanelButtonWidth, layout::kPanelButtonHeight});
  SpeedButton1->setText(QStringLiteral("X"));
  SpeedButton1->setFont(big);
  SpeedButton1->setAutoRaise(true);
  SpeedButton1->setFocusPolicy(Qt::NoFocus);
  SpeedButton2 = new QToolButton(Panel1);
  place(SpeedButton2, "SpeedButton2",
        {SpeedButton1->x() - layout::kPanelButtonWidth, layout::kPanelButtonTop,
         layout::kPanelButtonWidth, layout::kPanelButtonHeight});
  SpeedButton2->setText(QStringLiteral("_"));
  SpeedButton2->setFont(big);
  SpeedButton2->setAutoRaise(true);
  SpeedButton2->setFocusPolicy(Qt::NoFocus);
  Panel1->setFocusPolicy(Qt::TabFocus);

  // Keyboard order.
  QWidget* order[] = {EdtPort,   BtnIniciar, Memo1, Button1, Button2,    CHPre,     MemoSalvar,
                      CHEstoque, CHFat,      Memo2, CHMesa,  ChNomeDupl, CheckBox1, Panel1};
  // Chains neighbouring pairs: 14 widgets give 13 links, from EdtPort through to Panel1.
  for (size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);

  ApplyCalmStyleSheet(*this);

  // Wiring.
  connect(BtnIniciar, &QPushButton::clicked, this, &TFrmPrincipal::BtnIniciarClick);
  connect(Button1, &QPushButton::clicked, this, &TFrmPrincipal::Button1Click);
  connect(Button2, &QPushButton::clicked, this, &TFrmPrincipal::Button2Click);
  connect(SpeedButton1, &QToolButton::clicked, this, &TFrmPrincipal::SpeedButton1Click);
  connect(SpeedButton2, &QToolButton::clicked, this, &TFrmPrincipal::SpeedButton2Click);
  connect(Visualizar1, &QAction::triggered, this, &TFrmPrincipal::Visualizar1Click);
  connect(Abrirconfiguraes1, &QAction::triggered, this, &TFrmPrincipal::Abrirconfiguraes1Click);
  connect(Finalizarsistema1, &QAction::triggered, this, &TFrmPrincipal::Finalizarsistema1Click);
  // A right click on Label3 or Label5 opens PopupMenu1 at the cursor.
  for (QLabel* l : {Label3, Label5}) {
    l->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(l, &QLabel::customContextMenuRequested, this,
            [this, l](const QPoint& pos) { PopupMenu1->popup(l->mapToGlobal(pos)); });
  }
  // A change of a box, by the operator or by a restore, runs its click routine; the mirror
  // that remote calls read follows the box first.
  const std::pair<ConsoleOption, void (TFrmPrincipal::*)()> clicks[] = {
      {ConsoleOption::CHPre, &TFrmPrincipal::CHPreClick},
      {ConsoleOption::CHEstoque, &TFrmPrincipal::CHEstoqueClick},
      {ConsoleOption::CHFat, &TFrmPrincipal::CHFatClick},
      {ConsoleOption::CHMesa, &TFrmPrincipal::CHMesaClick},
      {ConsoleOption::ChNomeDupl, &TFrmPrincipal::ChNomeDuplClick}};
  // The mirror is set before the routine runs, so a remote call made meanwhile already sees the
  // new state.
  for (const auto& [option, routine] : clicks) {
    connect(Box(option), &QCheckBox::toggled, this,
            [this, option = option, routine = routine](bool on) {
              console_.SetMirror(option, on);
              (this->*routine)();
            });
  }
  connect(CheckBox1, &QCheckBox::toggled, this, &TFrmPrincipal::ChNomeDuplClick);
}

QCheckBox* TFrmPrincipal::Box(ConsoleOption option) const {
  switch (option) {
    case ConsoleOption::CHPre:
      return CHPre;
    case ConsoleOption::CHEstoque:
      return CHEstoque;
    case ConsoleOption::CHFat:
      return CHFat;
    case ConsoleOption::CHMesa:
      return CHMesa;
    case ConsoleOption::ChNomeDupl:
      return ChNomeDupl;
  }
  // Reached only for a value outside the five options.
  return nullptr;
}

void TFrmPrincipal::ShowError(const std::exception& e) {
  dialogs_->ErrorBox(this, Q(ErrorBoxText(U(e.what()))));
}

UString TFrmPrincipal::PaneText(const QPlainTextEdit* pane) {
  return PaneReadBack(FromQ(pane->toPlainText()));
}

// ---------------------------------------------------------------------------------------
// Port and options

void TFrmPrincipal::ReadPort() {
  // Without a port file the edit keeps its text, "211" on first use.
  const std::optional<UString> port = ReadPortFile(folder_);
  if (!port) return;
  // The file's text goes through the request pane, which is left empty.
  EdtPort->setText(Q(*port));
  Memo1->clear();
}

void TFrmPrincipal::OptionClick(ConsoleOption option) {
  // Writes the marker from the box's current state; an error in the write propagates to the
  // caller.
  SaveOption(folder_, option, Box(option)->isChecked());
}

void TFrmPrincipal::Tick(ConsoleOption option) {
  // Only a marker that exists ticks a box; a missing marker never unticks one that is ticked.
  if (!OptionMarkerExists(folder_, option)) return;
  QCheckBox* box = Box(option);
  if (box->isChecked()) return;  // already ticked: no change, no click
  {
    // The click routine runs here, so that its error stops the restore.
    const QSignalBlocker quiet(box);
    box->setChecked(true);
  }
  console_.SetMirror(option, true);
  OptionClick(option);
}

void TFrmPrincipal::FormCreate() {
  // The first error stops the remaining steps and is shown in one box.
  try {
    ReadPort();
    Tick(ConsoleOption::CHEstoque);
    Tick(ConsoleOption::CHMesa);
    Tick(ConsoleOption::ChNomeDupl);
  } catch (const std::exception& e) {
    ShowError(e);
  }
}

// Runs on every show made by the program, including from the tray menu; the host is started only
// when it is not already running, so showing the window again does not restart it. An error in a
// restore skips the start.
void TFrmPrincipal::FormShow() {
  try {
    Tick(ConsoleOption::CHPre);
    ReadPort();
    Tick(ConsoleOption::CHEstoque);
    Tick(ConsoleOption::CHFat);
    if (!host_.Running()) StartStop();
  } catch (const std::exception& e) {
    ShowError(e);
  }
}

void TFrmPrincipal::StartStop() {
  if (!host_.Running()) {
    // The edit's text goes in unchanged; a pasted value is not filtered to digits.
    host_.Start(FromQ(EdtPort->text()));
  } else {
    host_.Container();  // raises when there is no host
    // Stopping waits for every session; one that waits for an error box goes on without it.
    console_.ReleaseWaitingBoxes(false);
    StopHost();
  }
  // Reached only when the start or stop succeeds; after an error the caption keeps the old state.
  BtnIniciar->setText(Q(host_.Caption()));
}

void TFrmPrincipal::StopHost() {
  // Disabled for the whole stop, and enabled again after the join whether or not the stop failed.
  BtnIniciar->setEnabled(false);
  QEventLoop waiting;
  std::atomic<bool> done{false};
  std::exception_ptr failure;
  // The lambda captures the locals by reference; the join below keeps them alive until the thread
  // ends.
  std::thread stopping([&] {
    try {
      host_.Stop();
    } catch (...) {
      // The error is carried over to the GUI thread and raised there after the join, where
      // BtnIniciarClick shows it.
      failure = std::current_exception();
    }
    done = true;
    // The quit is queued to the GUI thread, so a stop that ends between the check and exec() still
    // ends the loop.
    QMetaObject::invokeMethod(&waiting, &QEventLoop::quit, Qt::QueuedConnection);
  });
  // No input meanwhile: a click could not start or stop the host while it stops.
  if (!done) waiting.exec(QEventLoop::ExcludeUserInputEvents);
  stopping.join();
  BtnIniciar->setEnabled(true);
  if (failure) std::rethrow_exception(failure);
}

void TFrmPrincipal::BtnIniciarClick() {
  try {
    StartStop();
  } catch (const std::exception& e) {
    ShowError(e);
  }
}

// Generates the five option click routines, each saving its option's marker and showing any error
// in the error box.
#define NORVANE_OPTION_CLICK(Routine, Option) \
  void TFrmPrincipal::Routine() {             \
    try {                                     \
      OptionClick(ConsoleOption::Option);     \
    } catch (const std::exception& e) {       \
      ShowError(e);                           \
    }                                         \
  }
NORVANE_OPTION_CLICK(CHFatClick, CHFat)
NORVANE_OPTION_CLICK(CHMesaClick, CHMesa)
NORVANE_OPTION_CLICK(ChNomeDuplClick, ChNomeDupl)
NORVANE_OPTION_CLICK(CHEstoqueClick, CHEstoque)
NORVANE_OPTION_CLICK(CHPreClick, CHPre)
#undef NORVANE_OPTION_CLICK

// ---------------------------------------------------------------------------------------
// Window routines

bool TFrmPrincipal::FormCloseQuery() {
  // Only OK lets the close go on.
  return dialogs_->ConfirmWarning(this, Q(texts::kCloseQuestion));
}

void TFrmPrincipal::SpeedButton1Click() {
  // To the tray; where there is no tray the window could not be found again, so it goes to
  // the task bar instead.
  if (TrayIcon1 != nullptr && TrayIcon1->isVisible()) {
    hide();
  } else {
    showMinimized();
  }
}

// Minimizes to the task bar whether or not a tray exists.
void TFrmPrincipal::SpeedButton2Click() { showMinimized(); }

void TFrmPrincipal::Visualizar1Click() {
  Button1->show();
  Button2->show();
}

void TFrmPrincipal::Abrirconfiguraes1Click() {
  // A minimized window is restored first; show() alone would leave it minimized.
  if (isMinimized()) showNormal();
  show();  // a hidden window becomes visible: FormShow runs
  raise();
  activateWindow();
}

void TFrmPrincipal::Finalizarsistema1Click() {
  // Set so that a closeEvent during the exit does not ask for confirmation.
  finalizing_ = true;
  QCoreApplication::exit(0);
}

void TFrmPrincipal::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Restoring from the task bar is the window system's own show; only the program's show
  // makes the window visible again.
  if (!event->spontaneous()) FormShow();
}

void TFrmPrincipal::closeEvent(QCloseEvent* event) {
  // An accepted close ends the event loop, so main's teardown stops the host; a refused close
  // leaves the window open and visible.
  if (finalizing_ || FormCloseQuery()) {
    event->accept();
    finalizing_ = true;
    QCoreApplication::exit(0);
  } else {
    event->ignore();
  }
}

// ---------------------------------------------------------------------------------------
// Order viewer

void TFrmPrincipal::AppendLogLine(const UString& line) { Memo2->appendPlainText(Shown(line)); }

void TFrmPrincipal::Button1Click() {
  try {
    // Appends the header lines after whatever the log pane already holds.
    OrderHeaderLines(PaneText(Memo1), [this](const UString& line) { AppendLogLine(line); });
  } catch (const std::exception& e) {
    ShowError(e);
  }
}

void TFrmPrincipal::Button2Click() {
  try {
    const UString order = PaneText(Memo1);  // one text for the whole listing
    // Unlike Button1Click, the log pane is cleared first, so it shows the listing alone.
    Memo2->clear();
    OrderListing(order, [this](const UString& line) { AppendLogLine(line); });
  } catch (const std::exception& e) {
    ShowError(e);
  }
}

}  // namespace norvane
