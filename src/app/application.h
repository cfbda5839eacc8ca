// What the program sets up once, before it makes its window.
#pragma once

class QApplication;

namespace ravelkin {

// Registers the resources compiled into the window's library (the program icon), installs Qt's
// own Chinese texts for its standard buttons and dialogs (Debian's qt6-translations-l10n; left
// in English when that package is missing), and sets the program's name, icon and font. Call it
// once, right after the application object is made and before any window is.
void setUpApplication(QApplication& app);

}  // namespace ravelkin
