#include "app/dialogs.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTextEdit>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

namespace ravelkin {

QDialog* makeMessageDialog(QWidget* parent, const QString& text, const QString& extraButton,
                           const QString& okButton) {
  // Bounds of the text area: a short message sizes the box to itself; a longer one wraps at the
  // width and scrolls beyond the height, so the box never outgrows the screen.
  constexpr int kNarrowest = 220;
  constexpr int kWidest = 480;
  constexpr int kTallest = 300;

  auto* box = new QDialog(parent);
  box->setWindowTitle(QStringLiteral("信息："));
  box->setAttribute(Qt::WA_QuitOnClose, false);

  auto* area = new QTextEdit(box);
  area->setObjectName(QStringLiteral("text"));
  area->setReadOnly(true);
  area->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  area->setFrameShape(QFrame::NoFrame);
  area->setLineWrapMode(QTextEdit::WidgetWidth);
  area->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);  // paths have no spaces
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  area->setFocusPolicy(Qt::ClickFocus);  // Enter goes to OK
  QPalette palette = area->palette();
  palette.setColor(QPalette::Base, palette.color(QPalette::Window));
  area->setPalette(palette);
  area->setPlainText(text);

  QTextDocument* doc = area->document();
  doc->setTextWidth(-1);
  const int scrollBar = area->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  const int width =
      std::clamp(static_cast<int>(doc->idealWidth()) + 1, kNarrowest, kWidest - scrollBar);
  doc->setTextWidth(width);
  const int height = std::min(static_cast<int>(doc->size().height()) + 1, kTallest);
  // Room for the scroll bar is kept either way, so that it never rewraps the text.
  area->setFixedSize(width + scrollBar, height);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, box);
  buttons->setCenterButtons(true);
  QPushButton* extra = nullptr;
  if (!extraButton.isEmpty()) {
    extra = buttons->addButton(extraButton, QDialogButtonBox::AcceptRole);
    extra->setObjectName(QStringLiteral("extra"));
    extra->setAutoDefault(false);
  }
  // Result 2 when the extra button closed the box, 1 for OK, 0 for Esc or the close button.
  QObject::connect(buttons, &QDialogButtonBox::clicked, box,
                   [box, extra](QAbstractButton* b) { box->done(extra && b == extra ? 2 : 1); });
  if (!okButton.isEmpty()) buttons->button(QDialogButtonBox::Ok)->setText(okButton);
  buttons->button(QDialogButtonBox::Ok)->setDefault(true);
  buttons->button(QDialogButtonBox::Ok)->setFocus();

  auto* layout = new QVBoxLayout(box);
  layout->addWidget(area);
  layout->addWidget(buttons);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  return box;
}

namespace {

class DesktopDialogs : public Dialogs {
 public:
  void modalMessage(QWidget* parent, const QString& text) override {
    std::unique_ptr<QDialog> box(makeMessageDialog(parent, text));
    box->exec();
  }

  void openMessage(QWidget* parent, const QString& text, const QString& extraButton,
                   const QString& okButton, std::function<void(bool)> closed) override {
    QDialog* box = makeMessageDialog(parent, text, extraButton, okButton);
    box->setWindowModality(Qt::NonModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(box, &QDialog::finished, box, [closed](int result) { closed(result == 2); });
    box->show();
  }

  QString chooseRuleFile(QWidget* parent) override {
    return QFileDialog::getOpenFileName(parent, QStringLiteral("选择zjp格式的配置文件！"),
                                        QString(),
                                        QStringLiteral("规则文件 (*.zjp);;所有文件 (*)"));
  }

  QAction* execMenu(QMenu& menu, const QPoint& at) override { return menu.exec(at); }

  void showFileInFolder(const QString& path) override {
    const QString url = QUrl::fromLocalFile(path).toString();
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"),
        QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{url} << QString();
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 3000);
    if (reply.type() == QDBusMessage::ReplyMessage) return;
    // No file manager on the bus: open the folder instead, if anything can. xdg-open may wait
    // for the program it starts, so its exit code is collected without blocking the window;
    // a failure (no opener, no desktop) leaves nothing more to do.
    auto* opener = new QProcess;
    QObject::connect(opener, &QProcess::finished, opener, &QObject::deleteLater);
    QObject::connect(opener, &QProcess::errorOccurred, opener, &QObject::deleteLater);
    opener->start(QStringLiteral("xdg-open"), {QFileInfo(path).absolutePath()});
  }
};

}  // namespace

QString Dialogs::chooseCookiesFile(QWidget* parent) {
  return QFileDialog::getOpenFileName(parent, QStringLiteral("选择浏览器导出的Cookie文件"),
                                      QString(),
                                      QStringLiteral("Cookie文件 (*.txt);;所有文件 (*)"));
}

int Dialogs::execDialog(QDialog& dialog) { return dialog.exec(); }

std::unique_ptr<Dialogs> makeDesktopDialogs() { return std::make_unique<DesktopDialogs>(); }

}  // namespace ravelkin
