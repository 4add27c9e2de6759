/*
 * Builds the console's appearance in code: an application-wide palette, a window style sheet and
 * two pictures painted at run time. The colour constants are shared by both. The logo and the tray
 * icon both call DrawMark, so the tray icon repeats the logo's mark. The palette sets colours for
 * every widget, while the style sheet restyles only widgets inside the window it is set on, mostly
 * chosen by object name.
 */
#include "console/qt_look.h"

#include <QApplication>
#include <QColor>
#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QWidget>

namespace norvane {
namespace {

const QColor kFace(0xf3, 0xf5, 0xf7);    // window background ("button face")
const QColor kText(0x2f, 0x3b, 0x48);    // slate
const QColor kAccent(0x3c, 0x8d, 0x93);  // soft teal
const QColor kAccentLight(0x7f, 0xbf, 0xc0);
const QColor kLine(0xc8, 0xd0, 0xd8);

// The mark: a rounded square with a folded "N" made of three strokes.
void DrawMark(QPainter& p, const QRectF& r) {
  // The gradient runs corner to corner, lighter at top-left and full accent at bottom-right.
  QLinearGradient fill(r.topLeft(), r.bottomRight());
  fill.setColorAt(0, kAccentLight);
  fill.setColorAt(1, kAccent);
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  // The corner radius is 22% of each side, so the rounding scales with the mark.
  p.drawRoundedRect(r, r.width() * 0.22, r.height() * 0.22);
  // Only the width is used for the N's coordinates and stroke, so the mark is drawn correctly only
  // in a square rect; both callers pass squares.
  const qreal w = r.width();
  // Round caps and joins soften the N's three stroke ends and two corners; the stroke is 11% of
  // the width, e.g. about 12.8 px for the 116 px tray mark.
  QPen pen(Qt::white, w * 0.11, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  QPainterPath n;
  // The path goes from bottom-left up to top-left, diagonally down to bottom-right, then up to
  // top-right; the y fractions grow downward.
  n.moveTo(r.left() + w * 0.28, r.top() + w * 0.74);
  n.lineTo(r.left() + w * 0.28, r.top() + w * 0.26);
  n.lineTo(r.left() + w * 0.72, r.top() + w * 0.74);
  n.lineTo(r.left() + w * 0.72, r.top() + w * 0.26);
  p.drawPath(n);
}

}  // namespace

void ApplyCalmPalette(QApplication& app) {
  // Starts from a default palette, so roles not set here keep their defaults.
  QPalette pal;
  pal.setColor(QPalette::Window, kFace);
  pal.setColor(QPalette::WindowText, kText);
  pal.setColor(QPalette::Base, Qt::white);
  pal.setColor(QPalette::AlternateBase, kFace);
  pal.setColor(QPalette::Text, kText);
  pal.setColor(QPalette::Button, QColor(0xe9, 0xee, 0xf2));
  pal.setColor(QPalette::ButtonText, kText);
  pal.setColor(QPalette::Highlight, kAccent);
  pal.setColor(QPalette::HighlightedText, Qt::white);
  pal.setColor(QPalette::ToolTipBase, Qt::white);
  pal.setColor(QPalette::ToolTipText, kText);
  // Setting it on the application makes every widget take these colours unless a style sheet
  // overrides them.
  app.setPalette(pal);
}

void ApplyCalmStyleSheet(QWidget& window) {
  // Rules with an #name selector apply only to the widget with that object name; bare type rules
  // apply to every button, check box and label under the window.
  window.setStyleSheet(QStringLiteral(
      "QWidget#FrmPrincipal { background: #f3f5f7; }"
      "QFrame#Panel1 { background: white; border: 1px solid #c8d0d8; }"
      "QFrame#Bevel1 { border: 1px solid #dde3e8; background: transparent; }"
      "QPlainTextEdit#Memo1 { background: #d9dee3; border: 1px solid #b8c1ca; color: #2f3b48; }"
      "QPlainTextEdit#Memo2 { background: white; border: 1px solid #c8d0d8; color: #2f3b48; }"
      "QLineEdit#EdtPort { background: white; border: 1px solid #b8c1ca; border-radius: 2px;"
      "  padding: 0 3px; }"
      "QLineEdit#EdtPort:focus { border-color: #3c8d93; }"
      "QPushButton { background: #e9eef2; border: 1px solid #b8c1ca; border-radius: 3px;"
      "  color: #2f3b48; }"
      "QPushButton:hover { background: #dfe9ec; border-color: #3c8d93; }"
      "QPushButton:pressed { background: #cfe2e4; }"
      "QPushButton:focus { border-color: #3c8d93; }"
      "QToolButton#SpeedButton1, QToolButton#SpeedButton2 { background: transparent;"
      "  border: none; color: #6b7a89; }"
      "QToolButton#SpeedButton1:hover, QToolButton#SpeedButton2:hover { color: #3c8d93; }"
      "QCheckBox { color: #2f3b48; }"
      "QLabel { color: #2f3b48; }"));
}

QPixmap DrawLogo(QSize size) {
  QPixmap pm(size);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal h = size.height();
  // Every size is a fraction of the height; for a height of 100 the mark is 62 px square, placed
  // at x 12 and y 19.
  const qreal mark = h * 0.62;
  const QRectF mark_rect(h * 0.12, (h - mark) / 2, mark, mark);
  DrawMark(p, mark_rect);
  QFont title;
  title.setFamilies({QStringLiteral("DejaVu Sans"), QStringLiteral("Sans Serif")});
  title.setBold(true);
  title.setPixelSize(static_cast<int>(h * 0.30));
  p.setFont(title);
  p.setPen(kText);
  // The text starts after a gap of 14% of the height; with height 100 that is 74 + 14 = 88.
  const qreal text_left = mark_rect.right() + h * 0.14;
  // The title fills the band from 16% to 56% of the height, and the subtitle fills the band from
  // 54% to 82%. At height 100 the pixel sizes are 30 and 16.
  p.drawText(QRectF(text_left, h * 0.16, size.width() - text_left, h * 0.40),
             Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Norvane"));
  QFont sub = title;
  sub.setBold(false);
  sub.setPixelSize(static_cast<int>(h * 0.16));
  sub.setLetterSpacing(QFont::PercentageSpacing, 115);
  p.setFont(sub);
  p.setPen(kAccent);
  p.drawText(QRectF(text_left, h * 0.54, size.width() - text_left, h * 0.28),
             Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("MOBILE SERVER"));
  p.setPen(QPen(kLine, 1));
  return pm;
}

QIcon DrawTrayIcon() {
  QPixmap pm(128, 128);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  // Leaves a 6 px margin on every side of the 128 px image.
  DrawMark(p, QRectF(6, 6, 116, 116));
  // The painter must finish before the pixmap is copied into the icon.
  p.end();
  return QIcon(pm);
}

}  // namespace norvane
