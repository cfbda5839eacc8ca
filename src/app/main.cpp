// ravelkin: the window.
#include <QApplication>
#include <QTimer>

#include "app/application.h"
#include "app/main_window.h"
#include "app/workbench.h"
#include "files/files.h"
#include "text/codepage.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ravelkin::setUpApplication(app);

  ravelkin::MainWindow window(ravelkin::makeDesktopDialogs());
  window.show();

  // --screenshot FILE [RULES.zjp]: loads the rules, refreshes the chapter list, saves a picture of
  // the window and ends. The README's screenshot is made this way.
  const QStringList args = QApplication::arguments();
  const qsizetype at = args.indexOf(QStringLiteral("--screenshot"));
  if (at >= 0 && at + 1 < args.size()) {
    if (at + 2 < args.size()) {
      const QByteArray path = args[at + 2].toUtf8();
      if (auto rules = ravelkin::decodeRuleFile(
              ravelkin::readWholeFile(ravelkin::utf8ToText(path.toStdString())))) {
        window.setRules(*rules);
        window.refreshChapters();
      }
    }
    auto* poll = new QTimer(&window);
    QObject::connect(poll, &QTimer::timeout, &window, [&window, poll, file = args[at + 1]] {
      if (window.busy()) return;
      poll->stop();
      window.grab().save(file);
      window.close();
    });
    poll->start(300);
  }
  // --screenshot-workbench FILE RULES.zjp: the same for the rule workbench, once its preview of
  // the rules is on screen.
  const qsizetype bench = args.indexOf(QStringLiteral("--screenshot-workbench"));
  if (bench >= 0 && bench + 2 < args.size()) {
    const QByteArray path = args[bench + 2].toUtf8();
    if (auto rules = ravelkin::decodeRuleFile(
            ravelkin::readWholeFile(ravelkin::utf8ToText(path.toStdString())))) {
      window.setRules(*rules);
    }
    ravelkin::Workbench& workbench = ravelkin::openWorkbench(window);
    auto* poll = new QTimer(&window);
    QObject::connect(poll, &QTimer::timeout, &window,
                     [&window, &workbench, poll, file = args[bench + 1]] {
                       if (workbench.busy() || workbench.previewCount() == 0) return;
                       poll->stop();
                       workbench.grab().save(file);
                       window.close();
                     });
    poll->start(300);
  }
  return app.exec();
}
