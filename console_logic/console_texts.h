// The console window's fixed texts that say what the program does: its title, the start
// and stop button's captions, the tray icon's tip and menu, and the question before it ends.
#pragma once

namespace norvane::console_texts {

inline constexpr char16_t kWindowTitle[] = u"Norvane - Mobile OFFLINE";
// The start/stop button says what a click does.
inline constexpr char16_t kStart[] = u"Iniciar";
inline constexpr char16_t kStop[] = u"Parar";
inline constexpr char16_t kTrayTip[] = u"Norvane - Server";
inline constexpr char16_t kTrayOpen[] = u"Abrir configurações";
inline constexpr char16_t kTrayEnd[] = u"Finalizar sistema";
// The menu of the status labels, which shows the order viewer's buttons.
inline constexpr char16_t kShowButtons[] = u"Visualizar Botões";
inline constexpr char16_t kCloseQuestion[] = u"Sair do servidor?";

}  // namespace norvane::console_texts
