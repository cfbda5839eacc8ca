#include "app/application.h"

#include <QApplication>
#include <QFont>
#include <QIcon>
#include <QLibraryInfo>
#include <QTranslator>

// The resources live in a static library: nothing refers to their registration, so the linker
// drops it unless it is called by name. Q_INIT_RESOURCE must be used outside any namespace.
static void registerResources() { Q_INIT_RESOURCE(ravelkin); }

namespace ravelkin {

void setUpApplication(QApplication& app) {
  registerResources();
  QApplication::setApplicationName(QStringLiteral("ravelkin"));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/DEFAULT_ICON.png")));

  // Every text of the window is Chinese, so Qt's own (OK, Cancel, the file dialog) are too,
  // whatever the session's language.
  auto* qtTexts = new QTranslator(&app);
  if (qtTexts->load(QStringLiteral("qtbase_zh_CN"),
                    QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    QApplication::installTranslator(qtTexts);
  } else {
    delete qtTexts;
  }

  // The layout is laid out in small fixed boxes, as the rules window has always been: a compact
  // font keeps every caption inside its control.
  QFont font = QApplication::font();
  font.setPixelSize(12);
  QApplication::setFont(font);
}

}  // namespace ravelkin
