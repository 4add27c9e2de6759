// The console's look: a light, calm palette and style sheet, and the pictures (logo and
// tray icon), all drawn here with QPainter so that the program carries no image files.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QSize>

class QApplication;
class QWidget;

namespace norvane {

// Light background, slate text, one soft teal accent. Applied to the application (palette)
// and to the console window (style sheet); needs no platform style.
void ApplyCalmPalette(QApplication& app);
void ApplyCalmStyleSheet(QWidget& window);

// The product logo for Image1 (drawn to `size`, transparent background).
QPixmap DrawLogo(QSize size);
// The tray icon's picture: one fixed 128 x 128 image.
QIcon DrawTrayIcon();

}  // namespace norvane
