// The window's message boxes, file dialog, popup menu and file-manager call, behind one
// interface so that tests can answer them.
#pragma once

#include <QString>
#include <functional>
#include <memory>

class QAction;
class QDialog;
class QMenu;
class QPoint;
class QWidget;

namespace ravelkin {

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // A box captioned "信息：" with the text and one OK button, modal; returns when it is closed.
  virtual void modalMessage(QWidget* parent, const QString& text) = 0;
  // The same box, leaving the window usable: returns at once and calls closed(true) when the
  // user pressed extraButton (when given, a second button) and closed(false) otherwise.
  // okButton, when given, is the caption of OK.
  virtual void openMessage(QWidget* parent, const QString& text, const QString& extraButton,
                           const QString& okButton, std::function<void(bool)> closed) = 0;
  // The rule file the user picks, or empty when the dialog was cancelled.
  virtual QString chooseRuleFile(QWidget* parent) = 0;
  // The browser's cookies file (cookies.txt) the user picks, or empty when cancelled.
  virtual QString chooseCookiesFile(QWidget* parent);
  // Runs a dialog of the window modally and returns its result (QDialog::Accepted or Rejected).
  virtual int execDialog(QDialog& dialog);
  // Shows the popup menu at a screen position; the chosen action or null.
  virtual QAction* execMenu(QMenu& menu, const QPoint& at) = 0;
  // Best effort: shows the file selected in a file-manager window.
  virtual void showFileInFolder(const QString& path) = 0;
};

// The real dialogs of a desktop session.
std::unique_ptr<Dialogs> makeDesktopDialogs();

// The message box those dialogs show, not yet shown: caption "信息：", the text, OK and, when
// given, extraButton; its result is 2 when extraButton closed it, 1 for OK, 0 for Esc. The text
// can be selected and copied; a long one (the failed chapters of a run, each with its reason)
// scrolls inside a box of bounded size.
// okButton, when given, replaces the caption of OK.
QDialog* makeMessageDialog(QWidget* parent, const QString& text, const QString& extraButton = {},
                           const QString& okButton = {});

}  // namespace ravelkin
