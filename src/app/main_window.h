// The main window: the six rule fields, the chapter list, the commands and the progress bar.
#pragma once

#include <QMainWindow>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "app/dialogs.h"
#include "app/reading.h"
#include "catalogue/catalogue.h"
#include "download/run.h"
#include "rules/rulefile.h"
#include "text/text.h"

class QAction;
class QActionGroup;
class QGroupBox;
class QMenu;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTableWidget;

namespace ravelkin {

// The web address shown in the window caption.
inline constexpr const char* kProjectAddress = "https://ravelkin.example/";

// Where books and rule files go: "自建规则TXT/" beside the program when that folder is writable,
// else under $XDG_DATA_HOME/ravelkin/ (by default ~/.local/share/ravelkin/).
Text defaultOutputRoot();

class MainWindow : public QMainWindow {
 public:
  // outputRoot empty: defaultOutputRoot().
  explicit MainWindow(std::unique_ptr<Dialogs> dialogs, Text outputRoot = {},
                      QWidget* parent = nullptr);
  ~MainWindow() override;

  // The commands, as the buttons, menus and popup run them.
  void refreshChapters();
  void startDownload();
  void exportRules();
  void importRules();
  void deleteSelectedRows();
  void showListMenu();
  // Stops the download run in progress; every chapter already written stays, and the next run
  // goes on from there.
  void stopDownload();
  // "规则" → "扩展规则…": edits the extension rules in a dialog that checks them; what it accepts
  // is used by the next refresh and run and written by the next export.
  void editExtensionRules();
  // "开始" → "载入浏览器Cookie…": adds the cookies of a browser's cookies.txt to those every
  // request sends to their own hosts, and says how many there were or why none.
  void loadCookies();

  // The one message box: caption "信息：", the text, OK. Callable from any thread; on the GUI
  // thread it is modal, from another thread it waits for the user but leaves the window usable.
  void showMessage(const Text& text);
  // The same with a second button "仍然合并"; true when the user pressed it.
  bool askMergeAnyway(const Text& text);
  // The same with the buttons "继续下载" and "停止下载"; true when the user chose to go on. On the
  // GUI thread, or once the window is closing, the answer is to stop.
  bool askContinue(const Text& text);

  // Control operations; from another thread each is carried out by the GUI thread while the
  // caller waits, and does nothing once the window is closing.
  int rowCount();
  Text cellText(int row, int column);
  void setCellText(int row, int column, const Text& text);
  void makeVisible(int row);
  void setProgressMaximum(int maximum);    // clamped to 0..32767; 0 shows an empty bar
  void setProgressPosition(int position);  // clamped to 0..32767, then into the range

  // The rules in the edit boxes (multi-line boxes give CR LF line breaks), with the extension
  // rules of the dialog "扩展规则" and the reader's choices of the menus "正文模式" and "输出格式".
  RuleSet rules() const;
  void setRules(const RuleSet& rules);

  // The menu "规则", for further rule commands.
  QMenu* rulesMenu() const { return rulesMenu_; }

  const Text& outputRoot() const { return outputRoot_; }
  Downloader& downloader() { return downloader_; }
  // True while a download run or a refresh is in progress.
  bool busy() const { return downloader_.running() || refreshing_; }

 protected:
  void closeEvent(class QCloseEvent* event) override;
  bool eventFilter(QObject* watched, class QEvent* event) override;

 private:
  class Ports;
  void buildControls();
  // Cancels a run or refresh and waits for it; the window takes no new work afterwards.
  void shutDown();
  void updateCommands();
  void buildReadingMenus();
  // The menus "正文模式" and "输出格式" show the choices the rules carry.
  void showReadingChoices();
  // A choice made in those menus goes into the rules.
  void takeReadingChoices();
  void applyCatalogue(const CatalogueResult& result);
  // A run's status change of a row: the bar counts each row that reached its end state.
  void countFinished(int row, const Text& status);
  bool waitForMessage(const Text& text, const QString& extraButton, const QString& okButton = {});
  // Runs f on the GUI thread while the calling thread waits; false once the window is closing.
  template <typename F>
  bool onGuiThread(F&& f);

  std::unique_ptr<Dialogs> dialogs_;
  Text outputRoot_;
  RuleSet extensions_;  // the extension fields and lines; the six classic fields are the boxes'.
  Downloader downloader_;
  std::unique_ptr<Ports> ports_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> refreshing_{false};
  std::jthread refresher_;
  bool stopping_ = false;            // "停止下载" was chosen and the run has not ended yet
  int progressMaximum_ = 100;        // the range the bar shows is never empty (see setProgressMaximum)
  std::vector<char> finishedRows_;   // rows of this run that reached their end state
  int finishedCount_ = 0;

  QLineEdit* url_ = nullptr;
  QLineEdit* name_ = nullptr;
  QLineEdit* prefix_ = nullptr;
  QPlainTextEdit* pattern_ = nullptr;
  QPlainTextEdit* start_ = nullptr;
  QPlainTextEdit* end_ = nullptr;
  QTableWidget* list_ = nullptr;
  QPushButton* refreshButton_ = nullptr;
  QPushButton* downloadButton_ = nullptr;
  QPushButton* exportButton_ = nullptr;
  QPushButton* importButton_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QAction* importAction_ = nullptr;
  QAction* exportAction_ = nullptr;
  QAction* stopAction_ = nullptr;
  QAction* deleteAction_ = nullptr;
  QAction* cookiesAction_ = nullptr;
  QMenu* rulesMenu_ = nullptr;
  QAction* extensionsAction_ = nullptr;
  QAction* exactAction_ = nullptr;
  QAction* readableAction_ = nullptr;
  QAction* blankLineAction_ = nullptr;
  QAction* keepBoilerplateAction_ = nullptr;
  QActionGroup* formatGroup_ = nullptr;
  QActionGroup* conversionGroup_ = nullptr;
};

}  // namespace ravelkin
