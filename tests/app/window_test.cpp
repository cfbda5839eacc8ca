// The window, driven for real on Qt's offscreen platform.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCursor>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QTest>
#include <QTextEdit>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/application.h"
#include "app/main_window.h"
#include "app/qtext.h"
#include "app/reading.h"
#include "net/cookies.h"
#include "rules/rulefile.h"
#include "support/http_server.h"
#include "support/literals.h"
#include "support/novel_site.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ravelkin {
namespace {

using test::gbk;
using test::NovelSite;
using test::readFile;
using test::TempDir;
using test::writeFile;
namespace fs = std::filesystem;

// Answers every dialog the window opens, and remembers what it was shown.
class FakeDialogs : public Dialogs {
 public:
  // Only records the text, so a test reads what the window said through messages.back().
  void modalMessage(QWidget*, const QString& text) override { messages.push_back(text); }
  // Records the text and both button captions, then answers at once by calling closed before
  // returning. The answer is true only when pressExtra is set and an extra button was offered, so
  // a box without one always closes as false.
  void openMessage(QWidget*, const QString& text, const QString& extraButton,
                   const QString& okButton, std::function<void(bool)> closed) override {
    messages.push_back(text);
    offeredExtra.push_back(extraButton);
    offeredOk.push_back(okButton);
    closed(pressExtra && !extraButton.isEmpty());
  }
  // Returns the preset path. Tests clear ruleFile to play a cancelled file dialog, after which the
  // window must do nothing.
  QString chooseRuleFile(QWidget*) override { return ruleFile; }
  // Starts empty, so the first cookie menu trigger in a test counts as a cancelled choice.
  QString chooseCookiesFile(QWidget*) override { return cookiesFile; }
  // The dialog is shown for real; onDialog plays the user and closes it (or leaves it open,
  // which counts as cancelled).
  int execDialog(QDialog& dialog) override {
    dialog.show();
    if (onDialog) onDialog(dialog);
    // The result is read while the dialog is still up. A dialog that onDialog left visible, such
    // as one that refused bad input, counts as Rejected; otherwise it is whatever accept, reject
    // or done set. It is hidden afterwards either way.
    const int result = dialog.isVisible() ? QDialog::Rejected : dialog.result();
    dialog.hide();
    return result;
  }
  // Plays a context menu without running one. It records where the menu would appear and how many
  // have opened. It triggers the first enabled action whose caption equals choose, returning it
  // through the comma expression. With no match it returns nullptr, as if the menu were dismissed.
  QAction* execMenu(QMenu& menu, const QPoint& at) override {
    menuAt = at;
    ++menus;
    for (QAction* a : menu.actions()) {
      if (a->text() == choose && a->isEnabled()) return a->trigger(), a;
    }
    return nullptr;
  }
  void showFileInFolder(const QString& path) override { shownInFolder.push_back(path); }

  // messages grows on both message calls. offeredExtra and offeredOk grow only on openMessage, so
  // their indices do not line up with those of messages; tests compare only the back() of each.
  std::vector<QString> messages, offeredExtra, offeredOk, shownInFolder;
  bool pressExtra = false;  // a box with a second button is answered with it
  QString ruleFile;
  QString cookiesFile;
  // Left empty, every dialog counts as cancelled, because execDialog then finds it still visible.
  std::function<void(QDialog&)> onDialog;
  QString choose;
  QPoint menuAt;
  int menus = 0;
};

// Serves the GUI thread's events until pred holds (or a minute has passed).
template <typename P>
bool waitFor(P pred) {
  // Each pass serves events for at most 20 ms. After a minute it gives up with false, so an ASSERT
  // on the result fails rather than hanging the suite.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Each test gets a fresh temporary folder and a fresh, shown window. Members are destroyed in
// reverse order, so the window goes before the folder it writes into. dir is initialised before
// the constructor body runs, so root() is usable there.
class Window : public ::testing::Test {
 protected:
  Window() {
    // The window takes ownership of the fake. dialogs stays a plain observer, valid as long as
    // window lives.
    auto fake = std::make_unique<FakeDialogs>();
    dialogs = fake.get();
    // The root is passed GBK-encoded, and the window creates that folder itself
    // (ControlsLayoutAndCaptions checks that it exists).
    window = std::make_unique<MainWindow>(std::move(fake), gbk(root()));
    window->show();
  }
  // The trailing slash lets tests append "书/书.txt" or "书.zjp" directly. These paths follow the
  // novel name "书" that useSite and the other rule sets use.
  std::string root() const { return dir / "自建规则TXT/"; }
  template <typename T>
  T* control(const char* name) {
    // Widgets are found by object name. EXPECT rather than ASSERT records a missing name and still
    // returns nullptr, which callers such as the layout loop skip.
    T* w = window->findChild<T*>(QString::fromUtf8(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  QTableWidget* list() { return control<QTableWidget>("超级列表框1"); }
  // Looks in the menu captioned menu, "开始" by default. With no match it records a failure and
  // returns nullptr, so callers that go on need ASSERT_TRUE on the result.
  QAction* menuItem(const char* text, const char* menu = "开始") {
    for (QAction* m : window->menuBar()->actions()) {
      if (m->text() != QString::fromUtf8(menu)) continue;
      for (QAction* a : m->menu()->actions()) {
        if (a->text() == QString::fromUtf8(text)) return a;
      }
    }
    ADD_FAILURE() << menu << " → " << text;
    return nullptr;
  }
  // The captions of a menu's items, separators left out.
  QStringList menuItems(const QAction* menu) {
    QStringList items;
    for (QAction* a : menu->menu()->actions()) {
      if (!a->isSeparator()) items << a->text();
    }
    return items;
  }
  // The checked items of the menus "正文模式" and "输出格式", in menu order.
  QStringList checkedReadingItems() {
    // Walks the menu bar in order, so the result lists the text-mode items first and the format
    // items after, matching the expected lists in the tests.
    QStringList checked;
    for (QAction* m : window->menuBar()->actions()) {
      if (m->text() != QStringLiteral("正文模式") && m->text() != QStringLiteral("输出格式"))
        continue;
      for (QAction* a : m->menu()->actions()) {
        if (a->isChecked()) checked << a->text();
      }
    }
    return checked;
  }
  std::vector<int> selectedRows() {
    std::vector<int> rows;
    // selectedRows() follows the order rows were selected in, so the rows are sorted before being
    // compared with a literal vector.
    for (const QModelIndex& i : list()->selectionModel()->selectedRows()) rows.push_back(i.row());
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  // Activates the window so that focus moves as it does for a user.
  void activate() {
    window->activateWindow();
    // Key and focus events under the offscreen platform reach the window only once it is active.
    // ASSERT here ends only this helper on a timeout.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  }
  QString cell(int row, int column) {
    const QTableWidgetItem* item = list()->item(row, column);
    // A cell with no item reads as an empty string, so absent cells compare equal to QString().
    return item ? item->text() : QString();
  }
  void useSite(const NovelSite& site, const std::string& pattern = NovelSite::pattern()) {
    // Field order of the rule set: catalogue URL, link prefix, body start marker, chapter pattern,
    // novel name, body end marker. All are GBK-encoded, as the window's Text fields hold them.
    window->setRules({gbk(site.catalogueUrl()), gbk(site.prefix()), gbk(NovelSite::startMarker()),
                      gbk(pattern), gbk("书"), gbk(NovelSite::endMarker())});
  }
  // No run or refresh in progress, and the window has caught up with that.
  bool idle() { return !window->busy() && control<QPushButton>("按钮1")->isEnabled(); }
  void refresh() {
    // The click only starts the refresh; events are then served until it has finished.
    control<QPushButton>("按钮1")->click();
    ASSERT_TRUE(waitFor([&] { return idle(); }));
  }

  TempDir dir;
  FakeDialogs* dialogs;
  std::unique_ptr<MainWindow> window;
};

TEST_F(Window, ControlsLayoutAndCaptions) {
  // One row per control: object name, object name of its parent widget, geometry in parent
  // coordinates, and caption. For group boxes the caption is the title, for buttons the text, and
  // it is empty for everything else.
  struct Control {
    const char* name;
    const char* parent;
    QRect geometry;
    const char* caption;
  } controls[] = {
      {"分组框1", "client", {2, 8, 584, 48}, "请输入目录URL地址"},
      {"编辑框_URL", "分组框1", {8, 18, 568, 24}, ""},
      {"分组框2", "client", {2, 64, 584, 232}, "请建立下载规则"},
      {"超级列表框1", "分组框2", {6, 18, 248, 206}, ""},
      {"按钮1", "分组框2", {263, 192, 80, 32}, "刷新章节"},
      {"按钮2", "分组框2", {352, 192, 80, 32}, "开始下载"},
      {"分组框3", "client", {264, 76, 128, 52}, "小说名称"},
      {"编辑框_小说名字", "分组框3", {8, 19, 112, 24}, ""},
      {"分组框4", "client", {400, 76, 176, 52}, "章节正则表达式\\URL"},
      {"编辑框_章节正则", "分组框4", {8, 19, 160, 24}, ""},
      {"分组框6", "client", {264, 136, 312, 52}, "正文内容取中间"},
      {"编辑框_前", "分组框6", {8, 19, 144, 24}, ""},
      {"编辑框_后", "分组框6", {160, 19, 144, 24}, ""},
      {"分组框7", "client", {264, 194, 312, 52}, "URL地址前网址 （就是要在URL地址，前面加入地址）"},
      {"编辑框_QURL", "分组框7", {8, 19, 296, 24}, ""},
      {"按钮3", "client", {440, 256, 48, 32}, "导出"},
      {"按钮4", "client", {496, 256, 48, 32}, "导入"},
      {"进度条1", "client", {-1, 296, 592, 10}, ""},
  };
  for (const Control& c : controls) {
    const QWidget* w = control<QWidget>(c.name);
    // control() has already recorded the failure for a missing widget; the remaining checks would
    // dereference null.
    if (!w) continue;
    EXPECT_EQ(w->parentWidget()->objectName(), QString::fromUtf8(c.parent)) << c.name;
    EXPECT_EQ(w->geometry(), c.geometry) << c.name;
    QString caption;
    if (auto* g = qobject_cast<const QGroupBox*>(w)) caption = g->title();
    if (auto* b = qobject_cast<const QPushButton*>(w)) caption = b->text();
    EXPECT_EQ(caption, QString::fromUtf8(c.caption)) << c.name;
  }
  // The URL box is single-line, while the start marker box is multi-line, which
  // EnterInAMultiLineBoxGivesCrLf relies on.
  EXPECT_TRUE(qobject_cast<QLineEdit*>(control<QWidget>("编辑框_URL")));
  EXPECT_TRUE(qobject_cast<QPlainTextEdit*>(control<QWidget>("编辑框_前")));

  QTableWidget* l = list();
  EXPECT_EQ(l->columnCount(), 3);
  const char* headers[] = {"状态", "章节名称", "URL地址"};
  const int widths[] = {60, 80, 70};
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(l->horizontalHeaderItem(c)->text(), QString::fromUtf8(headers[c]));
    EXPECT_EQ(l->columnWidth(c), widths[c]);
  }
  EXPECT_EQ(l->selectionBehavior(), QAbstractItemView::SelectRows);
  EXPECT_EQ(l->selectionMode(), QAbstractItemView::ExtendedSelection);
  EXPECT_EQ(l->editTriggers(), QAbstractItemView::NoEditTriggers);
  EXPECT_TRUE(l->showGrid());

  EXPECT_EQ(window->windowTitle(),
            QStringLiteral("Ravelkin 作者Tollan ") + QString::fromUtf8(kProjectAddress));
  // Equal minimum and maximum sizes pin the window to one size.
  EXPECT_EQ(window->minimumSize(), window->maximumSize());  // fixed size
  EXPECT_FALSE(window->windowFlags() & Qt::WindowMaximizeButtonHint);
  // The icon resource is in a static library: it is there only when it was registered.
  EXPECT_FALSE(window->windowIcon().pixmap(32, 32).isNull());
  EXPECT_FALSE(QApplication::windowIcon().pixmap(32, 32).isNull());
  const QList<QAction*> menus = window->menuBar()->actions();
  ASSERT_EQ(menus.size(), 4);
  EXPECT_EQ(menus[0]->text(), QStringLiteral("开始"));
  EXPECT_EQ(menuItems(menus[0]),
            (QStringList{QStringLiteral("导入"), QStringLiteral("导出"), QStringLiteral("停止下载"),
                         QStringLiteral("载入浏览器Cookie…")}));
  // With no run in progress the stop item must be greyed out; StopDownloadKeepsTheChaptersWritten
  // checks that it enables once a run starts.
  EXPECT_FALSE(menuItem("停止下载")->isEnabled());  // no run to stop
  EXPECT_EQ(menus[1]->text(), QStringLiteral("规则"));
  EXPECT_EQ(menus[1]->menu(), window->rulesMenu());
  EXPECT_EQ(menuItems(menus[1]),
            (QStringList{QStringLiteral("扩展规则…"), QStringLiteral("规则工作台…")}));
  EXPECT_EQ(menus[2]->text(), QStringLiteral("正文模式"));
  EXPECT_EQ(menuItems(menus[2]), (QStringList{QStringLiteral("原样"), QStringLiteral("易读"),
                                              QStringLiteral("段落之间空一行"),
                                              QStringLiteral("保留各章重复的网站文字")}));
  EXPECT_EQ(menus[3]->text(), QStringLiteral("输出格式"));
  EXPECT_EQ(
      menuItems(menus[3]),
      (QStringList{QStringLiteral("TXT GBK"), QStringLiteral("TXT GB18030"),
                   QStringLiteral("TXT UTF-8"), QStringLiteral("EPUB"), QStringLiteral("不转换"),
                   QStringLiteral("简转繁"), QStringLiteral("繁转简")}));
  // The defaults: the book as it has always been.
  EXPECT_EQ(checkedReadingItems(), (QStringList{QStringLiteral("原样"), QStringLiteral("TXT GBK"),
                                                QStringLiteral("不转换")}));
  EXPECT_TRUE(fs::is_directory(root()));  // made when the window was created
}

TEST_F(Window, EnterInAMultiLineBoxGivesCrLf) {
  // Typing "<p", Return, "class=x>" must come back from rules() with CR LF between the two parts,
  // not a bare line feed. Rule files compare byte for byte, so the line break form matters.
  auto* start = control<QPlainTextEdit>("编辑框_前");
  start->setFocus();
  QTest::keyClicks(start, "<p");
  QTest::keyClick(start, Qt::Key_Return);
  QTest::keyClicks(start, "class=x>");
  EXPECT_EQ(window->rules().startMarker, "<p\r\nclass=x>");
}

TEST_F(Window, PopupMenuDeletesTheSelectedRows) {
  // Rows are labelled "1" to "5" in the status column. Selecting rows 0, 2 and 3 and deleting must
  // leave the rows labelled "2" and "5".
  QTableWidget* l = list();
  l->setRowCount(5);
  for (int r = 0; r < 5; ++r) window->setCellText(r, 0, numberToText(r + 1));
  for (const int r : {0, 2, 3}) {
    l->selectionModel()->select(l->model()->index(r, 0),
                                QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }
  dialogs->choose = QStringLiteral("删除");
  // A right press on the viewport opens the context menu through FakeDialogs::execMenu. The menu
  // is placed three pixels right of and below the cursor.
  QTest::mousePress(l->viewport(), Qt::RightButton, {}, QPoint(10, 10));
  EXPECT_EQ(dialogs->menus, 1);
  EXPECT_EQ(dialogs->menuAt, QCursor::pos() + QPoint(3, 3));
  ASSERT_EQ(l->rowCount(), 2);
  EXPECT_EQ(cell(0, 0), QStringLiteral("2"));
  EXPECT_EQ(cell(1, 0), QStringLiteral("5"));

  // Over an empty list the menu still opens, and deleting changes nothing.
  l->setRowCount(0);
  // The menu still opens over an empty list; with nothing selected, deleting removes nothing.
  QTest::mousePress(l->viewport(), Qt::RightButton, {}, QPoint(10, 10));
  EXPECT_EQ(dialogs->menus, 2);
  EXPECT_EQ(l->rowCount(), 0);
}

TEST_F(Window, ProgressIsClamped) {
  auto* bar = control<QProgressBar>("进度条1");
  // The bar's maximum is capped at 32767, so 40000 comes out as 32767.
  window->setProgressMaximum(40000);
  EXPECT_EQ(bar->maximum(), 32767);
  // Positions are clamped into the range: -5 gives 0, and 50 against a maximum of 10 gives 10.
  window->setProgressPosition(-5);
  EXPECT_EQ(bar->value(), 0);
  window->setProgressMaximum(10);
  window->setProgressPosition(50);
  EXPECT_EQ(bar->value(), 10);
  // A maximum of 0 must not leave a 0..0 range, which Qt draws as an endless busy bar. The
  // position still reads 0 even when 3 is asked for.
  window->setProgressMaximum(0);
  window->setProgressPosition(3);
  EXPECT_LT(bar->minimum(), bar->maximum());  // not Qt's busy indicator
  EXPECT_EQ(bar->value(), 0);
}

TEST_F(Window, RefreshFillsTheListInEitherGroupOrder) {
  // Two patterns are tried. In the second, the lookahead captures the link text as group 1 and the
  // href as group 2. The list must come out the same for both: row r is numbered r+1, titled
  // NovelSite::title(r+1), and linked to prefix + "/c/N.html".
  NovelSite site(3, NovelSite::Charset::Utf8);
  for (const std::string& pattern :
       {NovelSite::pattern(), std::string(R"re(<a href="(?=[^"]+">([^<]+))([^"]+)")re")}) {
    useSite(site, pattern);
    refresh();
    ASSERT_EQ(list()->rowCount(), 3) << pattern;
    for (int r = 0; r < 3; ++r) {
      EXPECT_EQ(cell(r, 0), QString::number(r + 1));
      EXPECT_EQ(cell(r, 1), QString::fromStdString(NovelSite::title(r + 1)));
      EXPECT_EQ(cell(r, 2),
                QString::fromStdString(site.prefix() + "/c/" + std::to_string(r + 1) + ".html"));
    }
  }
  // A pattern that matches nothing must empty the list and say so in a message.
  useSite(site, "no such thing");
  refresh();
  EXPECT_EQ(list()->rowCount(), 0);
  EXPECT_EQ(dialogs->messages.back(), QStringLiteral("章节正则表达式没有匹配到任何章节"));
}

TEST_F(Window, WholeRunGivesTheCliBook) {
  NovelSite site(5);
  bool chapterFourBroken = true;
  // While chapterFourBroken holds, chapter 4 is answered with status 404. Every other request gets
  // false from the hook.
  site.hook = [&](int chapter, int, httplib::Response& res) {
    if (chapter != 4 || !chapterFourBroken) return false;
    res.status = 404;
    return true;
  };
  useSite(site);
  refresh();
  ASSERT_EQ(list()->rowCount(), 5);

  // During a run, 按钮2, 按钮1 and 按钮4 are disabled so the list cannot change under the workers, while
  // 按钮3 stays usable.
  control<QPushButton>("按钮2")->click();
  EXPECT_FALSE(control<QPushButton>("按钮2")->isEnabled());  // nothing may change the list now
  EXPECT_FALSE(control<QPushButton>("按钮1")->isEnabled());
  EXPECT_FALSE(control<QPushButton>("按钮4")->isEnabled());
  EXPECT_TRUE(control<QPushButton>("按钮3")->isEnabled());
  ASSERT_TRUE(waitFor([&] { return idle(); }));
  // Row 0 succeeded and row 3 (chapter 4) failed. pressExtra is false, so the "仍然合并" offer is
  // declined and no book is assembled.
  EXPECT_EQ(cell(0, 0), QStringLiteral("完成"));
  EXPECT_EQ(cell(3, 0), QStringLiteral("失败"));
  ASSERT_FALSE(dialogs->messages.empty());
  // The message names the failed chapter and why, after the summary.
  EXPECT_TRUE(dialogs->messages.back().startsWith(
      QStringLiteral("有 1 章下载失败，书籍尚未合并。再次点击“开始下载”将只重新下载失败的章节。\n"
                     "第 4 章《")))
      << dialogs->messages.back().toStdString();
  EXPECT_EQ(dialogs->offeredExtra.back(), QStringLiteral("仍然合并"));
  EXPECT_TRUE(control<QPushButton>("按钮2")->isEnabled());

  // The second run fetches only what failed. Row 0 now reads "存在" because its chapter is already
  // on disk. The summary counts all 5 chapters as new to the book, which is assembled at
  // root()/书/书.txt.
  chapterFourBroken = false;
  control<QPushButton>("按钮2")->click();
  ASSERT_TRUE(waitFor([&] { return idle(); }));
  EXPECT_EQ(cell(0, 0), QStringLiteral("存在"));
  EXPECT_EQ(cell(3, 0), QStringLiteral("完成"));
  const std::string book = root() + "书/书.txt";
  EXPECT_EQ(dialogs->messages.back(),
            QStringLiteral("采集完毕！新增 5 章。\n") + QString::fromStdString(book));

  // With the ledger, another press fetches nothing and says so.
  control<QPushButton>("按钮2")->click();
  ASSERT_TRUE(waitFor([&] { return idle(); }));
  EXPECT_EQ(dialogs->messages.back(),
            QStringLiteral("采集完毕！没有新章节。\n") + QString::fromStdString(book));
  EXPECT_EQ(site.requests(1), 1);

  // The command-line tool makes the very same book.
  const test::ProcessResult cli = test::runProcess(
      {RAVELKIN_CLI, "download", "--url", site.catalogueUrl(), "--pattern", NovelSite::pattern(),
       "--prefix", site.prefix(), "--start", NovelSite::startMarker(), "--end",
       NovelSite::endMarker(), "--name", "书", "--output-root", dir / "cli"});
  ASSERT_EQ(cli.exitCode, 0) << cli.err;
  EXPECT_EQ(readFile(book), readFile(dir / "cli/书/书.txt"));
}

TEST_F(Window, ExportThenImportRestoresEveryField) {
  // The start marker holds a CR LF, so the round trip also covers a multi-line field.
  const RuleSet rules{"http://x/b/", "", gbk("<div\r\nid=\"c\">"), "(a)(b)", gbk("书"), ""};
  window->setRules(rules);
  // The file is named after the novel, "书.zjp", in the rules root. It holds exactly
  // encodeRuleFile(rules) and is then revealed in its folder.
  window->exportRules();
  const std::string file = root() + "书.zjp";
  EXPECT_EQ(dialogs->messages.back(), QStringLiteral("导出成功！"));
  EXPECT_EQ(dialogs->shownInFolder.back(), QString::fromStdString(file));
  EXPECT_EQ(readFile(file), encodeRuleFile(rules));

  window->setRules({});
  dialogs->ruleFile = QString::fromStdString(file);
  window->importRules();
  EXPECT_EQ(dialogs->messages.back(), QStringLiteral("导入成功！"));
  EXPECT_EQ(window->rules(), rules);

  // A cancelled dialog does nothing; a file that is no rule file changes no field.
  const size_t shown = dialogs->messages.size();
  dialogs->ruleFile.clear();
  window->importRules();
  EXPECT_EQ(dialogs->messages.size(), shown);
  writeFile(dir / "bad.zjp", "a\r\nb");
  dialogs->ruleFile = QString::fromStdString(dir / "bad.zjp");
  window->importRules();
  EXPECT_EQ(dialogs->messages.back(), QStringLiteral("请用最新版本软件！"));
  EXPECT_EQ(window->rules(), rules);
}

TEST_F(Window, ExportThatCannotWriteSaysSo) {
  // Replacing the rules folder with a plain file of the same name makes the write fail. The
  // message then starts with "导出失败：" and nothing is revealed in a folder.
  fs::remove_all(root());
  writeFile(dir / "自建规则TXT", "a file where the folder should be");
  window->setRules({"u", "", "", "", gbk("书"), ""});
  window->exportRules();
  EXPECT_TRUE(dialogs->messages.back().startsWith(QStringLiteral("导出失败：")));
  EXPECT_TRUE(dialogs->shownInFolder.empty());
}

TEST_F(Window, ClosingDuringARunEndsIt) {
  // Twenty chapters, each delayed 2 s, keep the run busy. Waiting for two arrivals proves the
  // workers are already fetching when the window closes.
  NovelSite site(20);
  site.delay = std::chrono::milliseconds(2000);
  useSite(site);
  refresh();
  control<QPushButton>("按钮2")->click();
  ASSERT_TRUE(waitFor([&] { return site.arrivals().size() >= 2; }));
  // Closing must end the run before close() returns: busy() is false straight away and no book
  // file exists.
  window->close();
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(window->busy());
  EXPECT_FALSE(fs::exists(root() + "书/书.txt"));
}

TEST_F(Window, RightClickSelectsTheRowUnderTheCursor) {
  QTableWidget* l = list();
  l->setRowCount(5);
  for (int r = 0; r < 5; ++r) window->setCellText(r, 0, numberToText(r + 1));
  const int rowHeight = l->rowHeight(0);
  // Gives the vertical middle of row r, taking every row to be as tall as row 0. rowAt(8) falls
  // below the five rows.
  const auto rowAt = [&](int r) { return QPoint(10, r * rowHeight + rowHeight / 2); };
  l->selectRow(1);

  // Over an unselected row: that row alone, and the list shows it (it has the focus).
  QTest::mousePress(l->viewport(), Qt::RightButton, {}, rowAt(3));
  EXPECT_EQ(selectedRows(), std::vector<int>{3});
  EXPECT_TRUE(l->hasFocus() || window->focusWidget() == l);

  // Over one of several selected rows: all of them stay, and "删除" removes them all.
  l->selectionModel()->select(l->model()->index(0, 0),
                              QItemSelectionModel::Select | QItemSelectionModel::Rows);
  dialogs->choose = QStringLiteral("删除");
  QTest::mousePress(l->viewport(), Qt::RightButton, {}, rowAt(3));
  ASSERT_EQ(l->rowCount(), 3);
  EXPECT_EQ(cell(0, 0), QStringLiteral("2"));
  EXPECT_EQ(cell(1, 0), QStringLiteral("3"));
  EXPECT_EQ(cell(2, 0), QStringLiteral("5"));

  // Over the empty space below the rows: the menu opens and nothing is selected to delete.
  l->selectRow(0);
  // A right press below the last row clears the earlier selection of row 0. The third menu opens,
  // and its "删除" finds nothing to remove.
  QTest::mousePress(l->viewport(), Qt::RightButton, {}, rowAt(8));
  EXPECT_EQ(dialogs->menus, 3);
  EXPECT_EQ(l->rowCount(), 3);
}

TEST_F(Window, StatusesOfAnyWidthAreShownInFull) {
  list()->setRowCount(1);
  // The retry statuses are the widest, as the loop's tooltip check covers them.
  const char* statuses[] = {"下载中", "重试中（2/3）", "重试中（3/3）", "完成"};
  for (const char* status : statuses) {
    window->setCellText(0, kStatusColumn, gbk(status));
    EXPECT_EQ(cell(0, kStatusColumn), QString::fromUtf8(status));
    const QTableWidgetItem* item = list()->item(0, kStatusColumn);
    // What the column cannot show can be read by pointing at it; nothing stale stays there.
    const bool fits = list()->fontMetrics().horizontalAdvance(item->text()) <=
                      list()->columnWidth(kStatusColumn) - 6;
    EXPECT_EQ(item->toolTip(), fits ? QString() : item->text()) << status;
  }
}

// Holds chapter pages back until opened; opened at the latest when it goes, so that the site's
// handlers can end.
class PageGate {
 public:
  // The flag sits behind a shared_ptr. Hooks copied into the site's handler threads keep it alive
  // even after the gate itself is gone.
  PageGate() : open_(std::make_shared<std::atomic<bool>>(false)) {}
  // Opening on destruction frees any handler still waiting. In the tests the gate is declared
  // after the site, so it is destroyed first and the site's handlers can return before the site
  // stops.
  ~PageGate() { open(); }
  void open() { *open_ = true; }
  // A site hook that holds every chapter but those in `free` until the gate opens.
  NovelSite::Hook hook(std::vector<int> free = {}) {
    // Chapters listed in free pass at once. Every other chapter polls the flag every 5 ms and then
    // returns false.
    return [open = open_, free](int chapter, int, httplib::Response&) {
      if (std::find(free.begin(), free.end(), chapter) != free.end()) return false;
      while (!*open) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return false;
    };
  }

 private:
  std::shared_ptr<std::atomic<bool>> open_;
};

TEST_F(Window, ProgressCountsFinishedChapters) {
  NovelSite site(5);
  PageGate gate;
  site.hook = gate.hook();
  useSite(site);
  refresh();
  auto* bar = control<QProgressBar>("进度条1");
  control<QPushButton>("按钮2")->click();
  // Every chapter has been handed to a worker, none has come back: nothing is finished yet.
  ASSERT_TRUE(waitFor([&] { return site.arrivals().size() == 5; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(bar->maximum(), 5);
  EXPECT_EQ(bar->value(), 0);
  gate.open();
  ASSERT_TRUE(waitFor([&] { return idle(); }));
  EXPECT_EQ(bar->value(), 5);

  // Rows already on disk count as finished as well.
  list()->removeRow(4);
  fs::remove(root() + "书/书.txt");
  control<QPushButton>("按钮2")->click();
  ASSERT_TRUE(waitFor([&] { return idle(); }));
  EXPECT_EQ(bar->maximum(), 4);
  EXPECT_EQ(bar->value(), 4);
}

TEST_F(Window, RunOverAnEmptyListLeavesNoBusyBar) {
  auto* bar = control<QProgressBar>("进度条1");
  // No refresh, so the list has no rows; the run starts and ends with nothing to fetch.
  window->setRules({"u", "", "", "", gbk("书"), ""});
  control<QPushButton>("按钮2")->click();
  ASSERT_TRUE(waitFor([&] { return idle(); }));
  // A range of 0..0 is Qt's endless busy animation.
  EXPECT_LT(bar->minimum(), bar->maximum());
  EXPECT_EQ(bar->value(), 0);
}

TEST_F(Window, CommandsNeverHandTheFocusToTheNovelName) {
  NovelSite site(3);
  // Rules are set without a refresh, so the click on 按钮1 is itself the refresh, and 按钮2 then runs
  // over the list it filled.
  useSite(site);
  activate();
  auto* name = control<QLineEdit>("编辑框_小说名字");
  for (const char* button : {"按钮1", "按钮2"}) {
    auto* b = control<QPushButton>(button);
    // MouseFocusReason gives the button focus as a real click would.
    b->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(b->hasFocus());
    QTest::mouseClick(b, Qt::LeftButton);
    // Right after the click, and again once idle, the name box is neither focused nor holding a
    // selection; the focus lands on the list.
    EXPECT_FALSE(name->hasFocus()) << button;
    EXPECT_TRUE(name->selectedText().isEmpty()) << button;
    EXPECT_TRUE(list()->hasFocus()) << button;
    ASSERT_TRUE(waitFor([&] { return idle(); }));
    EXPECT_TRUE(name->selectedText().isEmpty()) << button;
  }
}

TEST_F(Window, StopDownloadKeepsTheChaptersWritten) {
  NovelSite site(4);
  PageGate gate;
  // Only chapter 1 passes the gate; chapters 2 to 4 stay held. So stopping is certain to happen
  // with exactly one chapter finished.
  site.hook = gate.hook({1});
  useSite(site);
  refresh();
  QAction* stop = menuItem("停止下载");
  ASSERT_TRUE(stop);
  control<QPushButton>("按钮2")->click();
  EXPECT_TRUE(stop->isEnabled());
  ASSERT_TRUE(waitFor([&] { return cell(0, 0) == QStringLiteral("完成"); }));
  const size_t shown = dialogs->messages.size();
  // The stop item disables itself as soon as it is triggered, before the run has wound down, and
  // stays disabled once idle. A stop raises no message.
  stop->trigger();
  EXPECT_FALSE(stop->isEnabled());  // once is enough
  ASSERT_TRUE(waitFor([&] { return idle(); }));
  EXPECT_FALSE(stop->isEnabled());
  EXPECT_EQ(dialogs->messages.size(), shown);  // stopped on purpose: nothing to report
  const std::string folder = root() + "书/";
  // The finished chapter waits in the book's ledger; nothing is assembled after a stop.
  EXPECT_FALSE(fs::exists(folder + "书.txt"));

  // The next run goes on from there.
  gate.open();
  control<QPushButton>("按钮2")->click();
  ASSERT_TRUE(waitFor([&] { return idle(); }));
  EXPECT_EQ(cell(0, 0), QStringLiteral("存在"));
  EXPECT_EQ(readFile(folder + "书.txt"), NovelSite::bookFor(4));
  EXPECT_EQ(site.requests(1), 1);
}

TEST_F(Window, QtsOwnTextsAreChinese) {
  // These depend on the setup main() performs before any test: Qt's standard button texts must
  // come out in Chinese, including on the real message box.
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "OK"), QStringLiteral("确定"));
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("取消"));
  std::unique_ptr<QDialog> box(makeMessageDialog(window.get(), QStringLiteral("导出成功！")));
  const auto* buttons = box->findChild<QDialogButtonBox*>();
  ASSERT_TRUE(buttons);
  EXPECT_EQ(buttons->button(QDialogButtonBox::Ok)->text(), QStringLiteral("确定"));
}

TEST_F(Window, LongMessagesScroll) {
  // A heading plus 300 failure lines is far taller than a box may grow. The other two cases are
  // short enough not to scroll.
  QString failures = QStringLiteral("有 300 章下载失败，书籍尚未合并。");
  for (int i = 1; i <= 300; ++i) {
    failures += QStringLiteral("\n第%1章 山行：HTTP 503").arg(i);
  }
  struct Case {
    QString text;
    bool scrolls;
  } cases[] = {
      {QStringLiteral("导出成功！"), false},
      {QStringLiteral("采集完毕！\n") + QString(40, QLatin1Char('x')) + QStringLiteral("/书.txt"),
       false},
      {failures, true},
  };
  for (const Case& c : cases) {
    std::unique_ptr<QDialog> box(makeMessageDialog(window.get(), c.text));
    box->show();
    const auto* area = box->findChild<QTextEdit*>();
    ASSERT_TRUE(area);
    // The text sits in a QTextEdit unchanged. Only the long case gets a scroll range, and every
    // box stays at most 400 pixels high.
    EXPECT_EQ(area->toPlainText(), c.text);
    EXPECT_EQ(area->verticalScrollBar()->maximum() > 0, c.scrolls) << c.text.left(20).toStdString();
    EXPECT_LE(box->height(), 400) << c.text.left(20).toStdString();
    EXPECT_EQ(box->windowTitle(), QStringLiteral("信息："));
  }
}

TEST_F(Window, MessageButtonsGiveTheirResult) {
  for (const bool extra : {false, true}) {
    std::unique_ptr<QDialog> box(
        makeMessageDialog(window.get(), QStringLiteral("有 1 章下载失败"), QStringLiteral("仍然合并")));
    auto* buttons = box->findChild<QDialogButtonBox*>();
    // The extra button is found by its object name "extra", and OK through the button box.
    // Clicking extra must end the dialog with result 2, and clicking OK with 1.
    QPushButton* b = extra ? box->findChild<QPushButton*>(QStringLiteral("extra"))
                           : buttons->button(QDialogButtonBox::Ok);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->text(), extra ? QStringLiteral("仍然合并") : QStringLiteral("确定"));
    box->show();
    b->click();
    EXPECT_EQ(box->result(), extra ? 2 : 1);
  }
}

// The extension dialog's boxes, by the names the rule check gives in its messages.
struct ExtensionBoxes {
  explicit ExtensionBoxes(QDialog& d)
      : nextPage(d.findChild<QLineEdit*>(QStringLiteral("章节下一页"))),
        tocNextPage(d.findChild<QLineEdit*>(QStringLiteral("目录下一页"))),
        listSelector(d.findChild<QLineEdit*>(QStringLiteral("章节列表选择器"))),
        bodySelector(d.findChild<QLineEdit*>(QStringLiteral("正文选择器"))),
        resolveLinks(d.findChild<QCheckBox*>(QStringLiteral("链接按页面解析"))),
        purge(d.findChild<QPlainTextEdit*>(QStringLiteral("净化规则"))),
        purgeTitles(d.findChild<QCheckBox*>(QStringLiteral("净化章节名称"))),
        headers(d.findChild<QPlainTextEdit*>(QStringLiteral("请求头"))),
        buttons(d.findChild<QDialogButtonBox*>()) {}
  bool complete() const {
    return nextPage && tocNextPage && listSelector && bodySelector && resolveLinks && purge &&
           purgeTitles && headers && buttons;
  }
  // Searches only the four line edits and the two plain-text boxes, the fields that take text. The
  // checkboxes are left out. It must only be called after complete() has held, since it
  // dereferences every entry.
  QWidget* named(const QString& name) const {
    for (QWidget* w : std::initializer_list<QWidget*>{nextPage, tocNextPage, listSelector,
                                                      bodySelector, purge, headers}) {
      if (w->objectName() == name) return w;
    }
    return nullptr;
  }
  void ok() const { buttons->button(QDialogButtonBox::Ok)->click(); }
  void cancel() const { buttons->button(QDialogButtonBox::Cancel)->click(); }

  QLineEdit *nextPage, *tocNextPage, *listSelector, *bodySelector;
  QCheckBox* resolveLinks;
  QPlainTextEdit* purge;
  QCheckBox* purgeTitles;
  QPlainTextEdit* headers;
  QDialogButtonBox* buttons;
};

TEST_F(Window, ExtensionRulesRoundTripThroughTheRuleFile) {
  // No extension fields are set, so this is the six-field rule set that ends the test again.
  const RuleSet classic{"http://x/b/", "", "<div id=\"c\">", "(a)(b)", gbk("书"), "</div>"};
  window->setRules(classic);
  RuleSet expected = classic;
  expected.nextPage = gbk("<a href=\"([^\"]+)\">下一页</a>");
  expected.tocNextPage = "css:a.next";
  expected.listSelector = "css:#list dd > a";
  expected.bodySelector = "xpath://div[@id='content']";
  expected.resolveLinks = true;
  expected.purge = {gbk("请记住本书首发域名.*"), gbk("text:本章未完，请点击下一页继续阅读")};
  expected.purgeTitles = true;
  expected.headers = {"User-Agent: Mozilla/5.0", "Referer: http://x/"};

  // Cancel changes nothing, whatever was typed.
  dialogs->onDialog = [&](QDialog& d) {
    ExtensionBoxes boxes(d);
    ASSERT_TRUE(boxes.complete());
    boxes.bodySelector->setText(QStringLiteral("css:p"));
    boxes.cancel();
  };
  menuItem("扩展规则…", "规则")->trigger();
  EXPECT_EQ(window->rules(), classic);

  dialogs->onDialog = [&](QDialog& d) {
    ExtensionBoxes boxes(d);
    ASSERT_TRUE(boxes.complete());
    EXPECT_EQ(d.windowTitle(), QStringLiteral("扩展规则"));
    boxes.nextPage->setText(toQString(expected.nextPage));
    boxes.tocNextPage->setText(toQString(expected.tocNextPage));
    boxes.listSelector->setText(toQString(expected.listSelector));
    boxes.bodySelector->setText(toQString(expected.bodySelector));
    boxes.resolveLinks->setChecked(true);
    // Blank lines are no rules.
    boxes.purge->setPlainText(toQString(expected.purge[0]) + QStringLiteral("\n \n\n") +
                              toQString(expected.purge[1]) + QStringLiteral("\n"));
    boxes.purgeTitles->setChecked(true);
    // Headers go in one per line and come out as separate entries in rules().headers.
    boxes.headers->setPlainText(QStringLiteral("User-Agent: Mozilla/5.0\nReferer: http://x/"));
    boxes.ok();
  };
  menuItem("扩展规则…", "规则")->trigger();
  EXPECT_EQ(window->rules(), expected);

  window->exportRules();
  const std::string file = root() + "书.zjp";
  EXPECT_EQ(readFile(file), encodeRuleFile(expected));

  window->setRules({});
  dialogs->ruleFile = QString::fromStdString(file);
  window->importRules();
  EXPECT_EQ(dialogs->messages.back(), QStringLiteral("导入成功！"));
  EXPECT_EQ(window->rules(), expected);

  // The dialog opens on what the file held.
  dialogs->onDialog = [&](QDialog& d) {
    ExtensionBoxes boxes(d);
    ASSERT_TRUE(boxes.complete());
    EXPECT_EQ(boxes.nextPage->text(), toQString(expected.nextPage));
    EXPECT_EQ(boxes.bodySelector->text(), toQString(expected.bodySelector));
    EXPECT_TRUE(boxes.resolveLinks->isChecked());
    EXPECT_TRUE(boxes.purgeTitles->isChecked());
    // On reopening, purge rules are shown one per line, joined with single line feeds, without the
    // blank lines typed earlier.
    EXPECT_EQ(boxes.purge->toPlainText(),
              toQString(expected.purge[0]) + QStringLiteral("\n") + toQString(expected.purge[1]));
    EXPECT_EQ(boxes.headers->toPlainText(),
              QStringLiteral("User-Agent: Mozilla/5.0\nReferer: http://x/"));
    // Emptied again, the rules are the six fields and the file their six lines.
    for (QLineEdit* line :
         {boxes.nextPage, boxes.tocNextPage, boxes.listSelector, boxes.bodySelector}) {
      line->clear();
    }
    boxes.resolveLinks->setChecked(false);
    boxes.purge->clear();
    boxes.purgeTitles->setChecked(false);
    boxes.headers->clear();
    boxes.ok();
  };
  menuItem("扩展规则…", "规则")->trigger();
  EXPECT_EQ(window->rules(), classic);
  window->exportRules();
  // With every extension field emptied, the export equals the plain six-line encoding of classic,
  // and usesExtensions() is false.
  EXPECT_EQ(readFile(file), encodeRuleFile(classic));
  EXPECT_FALSE(classic.usesExtensions());
}

TEST_F(Window, ExtensionRulesThatDoNotCompileAreRefusedNamingTheField) {
  struct Case {
    const char* box;
    const char* value;
  };
  // One malformed value per text field: unclosed regex and selector brackets, a half-written
  // XPath, a purge list whose second line does not compile, and a header line without a colon.
  const Case cases[] = {
      {"章节下一页", "<a href=\"(["},    {"目录下一页", "css:a[href"},
      {"章节列表选择器", "css:#list >"}, {"正文选择器", "xpath://div[@id="},
      {"净化规则", "ok\n(unclosed"},     {"请求头", "User-Agent: a\nno colon here"},
  };
  const RuleSet before{"http://x/b/", "", "<p>", "(a)(b)", gbk("书"), "</p>"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.box);
    window->setRules(before);
    const size_t shown = dialogs->messages.size();
    QString focused;
    bool stayedOpen = false;
    dialogs->onDialog = [&](QDialog& d) {
      ExtensionBoxes boxes(d);
      ASSERT_TRUE(boxes.complete());
      QWidget* box = boxes.named(QString::fromUtf8(c.box));
      ASSERT_TRUE(box);
      if (auto* line = qobject_cast<QLineEdit*>(box)) line->setText(QString::fromUtf8(c.value));
      if (auto* lines = qobject_cast<QPlainTextEdit*>(box)) {
        lines->setPlainText(QString::fromUtf8(c.value));
      }
      // OK with a bad value must leave the dialog open with focus on the offending box. The state
      // is captured here, since FakeDialogs hides the dialog and counts it as cancelled once this
      // returns.
      boxes.ok();
      stayedOpen = d.isVisible();
      if (QWidget* f = d.focusWidget()) focused = f->objectName();
      // The user gives up: the dialog is left, the rules stay as they were.
    };
    menuItem("扩展规则…", "规则")->trigger();
    EXPECT_TRUE(stayedOpen);
    // Exactly one message per refusal, naming the box in its opening "规则“…”有误：".
    ASSERT_EQ(dialogs->messages.size(), shown + 1);
    EXPECT_TRUE(dialogs->messages.back().startsWith(
        QStringLiteral("规则“") + QString::fromUtf8(c.box) + QStringLiteral("”有误：")))
        << dialogs->messages.back().toStdString();
    EXPECT_EQ(focused, QString::fromUtf8(c.box));
    EXPECT_EQ(window->rules(), before);
  }
}

TEST_F(Window, ReadingChoicesAreStoredWithTheRules) {
  const RuleSet classic{"http://x/b/", "", "<p>", "(a)(b)", gbk("书"), "</p>"};
  window->setRules(classic);
  const std::string file = root() + "书.zjp";
  dialogs->ruleFile = QString::fromStdString(file);

  // Spacing and boilerplate shape readable text only.
  EXPECT_FALSE(menuItem("段落之间空一行", "正文模式")->isEnabled());
  EXPECT_FALSE(menuItem("保留各章重复的网站文字", "正文模式")->isEnabled());
  menuItem("易读", "正文模式")->trigger();
  EXPECT_TRUE(menuItem("段落之间空一行", "正文模式")->isEnabled());
  menuItem("段落之间空一行", "正文模式")->trigger();
  menuItem("保留各章重复的网站文字", "正文模式")->trigger();
  menuItem("TXT UTF-8", "输出格式")->trigger();
  // The format items exclude one another: choosing EPUB after TXT UTF-8 leaves only EPUB checked.
  // The same holds for the conversion items.
  menuItem("EPUB", "输出格式")->trigger();  // the later choice holds
  menuItem("繁转简", "输出格式")->trigger();
  const QStringList chosen{QStringLiteral("易读"), QStringLiteral("段落之间空一行"),
                           QStringLiteral("保留各章重复的网站文字"), QStringLiteral("EPUB"),
                           QStringLiteral("繁转简")};
  EXPECT_EQ(checkedReadingItems(), chosen);
  const ReadingChoices expected{true, true, BookFormat::Epub, true,
                                ScriptConversion::TraditionalToSimplified};
  EXPECT_EQ(readingChoices(window->rules()), expected);

  window->exportRules();
  // Choices other than the defaults are appended after the six rule lines as CR LF separated
  // key=value lines, in the order shown.
  EXPECT_EQ(readFile(file), encodeRuleFile(classic) +
                                "\r\ntext-mode=readable\r\nblank-lines=1\r\nformat=epub"
                                "\r\nkeep-boilerplate=1\r\nconvert=t2s");

  // setRules with no reading lines resets the menus to the defaults. So the import that follows is
  // what brings the choices back.
  window->setRules(classic);
  EXPECT_EQ(checkedReadingItems(), (QStringList{QStringLiteral("原样"), QStringLiteral("TXT GBK"),
                                                QStringLiteral("不转换")}));
  window->importRules();
  EXPECT_EQ(dialogs->messages.back(), QStringLiteral("导入成功！"));  // nothing to warn about
  EXPECT_EQ(checkedReadingItems(), chosen);
  EXPECT_EQ(readingChoices(window->rules()), expected);

  // Exact text has no paragraphs to space and no boilerplate to keep: back to it, and to the
  // other defaults, the file is the six lines again.
  menuItem("原样", "正文模式")->trigger();
  EXPECT_FALSE(menuItem("段落之间空一行", "正文模式")->isEnabled());
  EXPECT_FALSE(menuItem("段落之间空一行", "正文模式")->isChecked());
  EXPECT_FALSE(menuItem("保留各章重复的网站文字", "正文模式")->isChecked());
  menuItem("TXT GBK", "输出格式")->trigger();
  menuItem("不转换", "输出格式")->trigger();
  window->exportRules();
  EXPECT_EQ(readFile(file), encodeRuleFile(classic));

  // A file with a key no one here knows still says so, and keeps it.
  writeFile(dir / "newer.zjp", encodeRuleFile(classic) + "\r\nformat=txt-gb18030\r\nshiny=1");
  dialogs->ruleFile = QString::fromStdString(dir / "newer.zjp");
  window->importRules();
  EXPECT_TRUE(dialogs->messages.back().contains(QStringLiteral("shiny")));
  EXPECT_EQ(readingChoices(window->rules()).format, BookFormat::TxtGb18030);
  EXPECT_EQ(window->rules().unknownLines, std::vector<Text>{"shiny=1"});
}

TEST_F(Window, CookiesFileIsLoadedAndSent) {
  // The cookie jar is shared by the whole process, so it is emptied before and after this test so
  // that no cookie carries over between tests.
  processCookieJar().clear();
  std::mutex mutex;
  std::vector<std::string> sent;
  test::HttpServer server;
  // Handlers run on the server's threads, so the recorded Cookie headers are guarded by mutex.
  server.routes().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    sent.push_back(req.get_header_value("Cookie"));
    res.set_content("<html></html>", "text/html");
  });
  server.start();
  // One day ahead of now, giving the "login" cookie an expiry in the future.
  const std::string future = std::to_string(std::time(nullptr) + 86400);
  // Three lines: a persistent cookie for every path, an HttpOnly session cookie (expiry 0) limited
  // to /book, and one that expired at time 1000. Only the first two are live, hence "载入 2
  // 个Cookie".
  writeFile(dir / "cookies.txt",
            "# Netscape HTTP Cookie File\n"
            "127.0.0.1\tFALSE\t/\tFALSE\t" +
                future +
                "\tlogin\tyes\n"
                "#HttpOnly_127.0.0.1\tFALSE\t/book\tFALSE\t0\tsid\tabc\n"
                "127.0.0.1\tFALSE\t/\tFALSE\t1000\texpired\tx\n");
  // An empty file and a missing one both load nothing, and each message must name the file.
  writeFile(dir / "empty.txt", "# Netscape HTTP Cookie File\n");

  // Cancelled: nothing happens.
  const size_t shown = dialogs->messages.size();
  menuItem("载入浏览器Cookie…")->trigger();
  EXPECT_EQ(dialogs->messages.size(), shown);

  dialogs->cookiesFile = QString::fromStdString(dir / "cookies.txt");
  menuItem("载入浏览器Cookie…")->trigger();
  EXPECT_TRUE(dialogs->messages.back().contains(QStringLiteral("载入 2 个Cookie")))
      << dialogs->messages.back().toStdString();

  // Files that give no cookie say why, naming the file.
  for (const char* name : {"empty.txt", "missing.txt"}) {
    dialogs->cookiesFile = QString::fromStdString(dir / name);
    menuItem("载入浏览器Cookie…")->trigger();
    EXPECT_TRUE(dialogs->messages.back().contains(QString::fromUtf8(name)))
        << dialogs->messages.back().toStdString();
  }

  // The catalogue lies under /book, so both live cookies apply to the refresh request and the
  // expired one must not be sent.
  window->setRules({gbk(server.url("/book/index.html")), "", "<p>", "(a)(b)", gbk("书"), "</p>"});
  refresh();
  {
    std::lock_guard lock(mutex);
    ASSERT_FALSE(sent.empty());
    EXPECT_NE(sent.back().find("login=yes"), std::string::npos) << sent.back();
    EXPECT_NE(sent.back().find("sid=abc"), std::string::npos) << sent.back();
    EXPECT_EQ(sent.back().find("expired"), std::string::npos) << sent.back();
  }
  processCookieJar().clear();
}

TEST_F(Window, AsksWhetherToGoOnWhenAHostKeepsFailing) {
  const Text question = gbk("同一网站连续 5 次失败，是否继续下载？");
  // A worker-side question must reach the GUI thread to be answered. askContinue runs on a
  // separate thread while waitFor serves the GUI events that deliver it. The answer starts at -1
  // so that the wait can tell "not yet answered" from a no.
  for (const bool goOn : {false, true}) {
    dialogs->pressExtra = goOn;
    std::atomic<int> answer{-1};
    std::thread run([&] { answer = window->askContinue(question) ? 1 : 0; });
    EXPECT_TRUE(waitFor([&] { return answer >= 0; }));
    run.join();
    EXPECT_EQ(answer, goOn ? 1 : 0);
    // The box carries the question as its text, with "继续下载" as the extra button and "停止下载" on OK.
    // pressExtra decides which one the fake reports.
    EXPECT_EQ(dialogs->messages.back(), toQString(question));
    EXPECT_EQ(dialogs->offeredExtra.back(), QStringLiteral("继续下载"));
    EXPECT_EQ(dialogs->offeredOk.back(), QStringLiteral("停止下载"));
  }
  // The real box: OK, the default, says it stops.
  std::unique_ptr<QDialog> box(makeMessageDialog(
      window.get(), toQString(question), QStringLiteral("继续下载"), QStringLiteral("停止下载")));
  QPushButton* ok = box->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
  EXPECT_EQ(ok->text(), QStringLiteral("停止下载"));
  EXPECT_TRUE(ok->isDefault());
  EXPECT_EQ(box->findChild<QPushButton*>(QStringLiteral("extra"))->text(),
            QStringLiteral("继续下载"));
  // Asked on the window's own thread there is no one to wait for: the run stops.
  dialogs->pressExtra = true;
  // Even with pressExtra set, a call on the window's own thread returns false.
  EXPECT_FALSE(window->askContinue(question));
}

TEST_F(Window, EscapeCloses) {
  // Key events go to the active window only, so it is activated before Escape is sent to the URL
  // box.
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  QTest::keyClick(control<QLineEdit>("编辑框_URL"), Qt::Key_Escape);
  EXPECT_FALSE(window->isVisible());
}

}  // namespace
}  // namespace ravelkin

int main(int argc, char** argv) {
  // The offscreen platform is used unless QT_QPA_PLATFORM is already set, so a run can still pick
  // another platform from the environment.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // The QApplication and setUpApplication are created once for the whole process, before
  // googletest runs any test. Every fixture's window relies on them.
  QApplication app(argc, argv);
  ravelkin::setUpApplication(app);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
