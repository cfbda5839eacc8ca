// The rule workbench, driven on Qt's offscreen platform against sites on 127.0.0.1.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <atomic>
#include <chrono>

#include "app/main_window.h"
#include "app/qtext.h"
#include "app/workbench.h"
#include "support/fixed_site.h"
#include "support/literals.h"
#include "support/novel_site.h"
#include "support/temp_dir.h"

namespace ravelkin {
namespace {

using test::gbk;
using test::NovelSite;

class QuietDialogs : public Dialogs {
 public:
  void modalMessage(QWidget*, const QString&) override {}
  void openMessage(QWidget*, const QString&, const QString&, const QString&,
                   std::function<void(bool)> closed) override {
    closed(false);
  }
  QString chooseRuleFile(QWidget*) override { return {}; }
  QAction* execMenu(QMenu&, const QPoint&) override { return nullptr; }
  void showFileInFolder(const QString&) override {}
};

template <typename P>
bool serveUntil(P pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

class WorkbenchTest : public ::testing::Test {
 protected:
  WorkbenchTest()
      : window(std::make_unique<MainWindow>(std::make_unique<QuietDialogs>(),
                                            gbk(dir / "自建规则TXT/"))) {
    window->show();
  }
  // The workbench as the menu opens it.
  Workbench& open() {
    QAction* item = nullptr;
    for (QAction* menu : window->menuBar()->actions()) {
      if (menu->text() != QStringLiteral("规则")) continue;
      for (QAction* a : menu->menu()->actions()) {
        if (a->text() == QStringLiteral("规则工作台…")) item = a;
      }
    }
    EXPECT_NE(item, nullptr);
    if (item) item->trigger();
    auto* bench = window->findChild<Workbench*>();
    EXPECT_NE(bench, nullptr);
    return *bench;
  }
  template <typename T>
  T* control(Workbench& bench, const char* name) {
    T* w = bench.findChild<T*>(QString::fromUtf8(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  QString previewText(Workbench& bench) {
    return control<QPlainTextEdit>(bench, "工作台_预览")->toPlainText();
  }
  bool settled(Workbench& bench, const QString& shows) {
    return serveUntil([&] { return !bench.busy() && previewText(bench).contains(shows); });
  }

  test::TempDir dir;
  std::unique_ptr<MainWindow> window;
};

TEST_F(WorkbenchTest, EditingAFieldUpdatesThePreviewFromTheCache) {
  NovelSite site(5);
  window->setRules({gbk(site.catalogueUrl()), gbk(site.prefix()), gbk(NovelSite::startMarker()),
                    gbk(NovelSite::pattern()), gbk("书"), gbk(NovelSite::endMarker())});
  Workbench& bench = open();
  ASSERT_TRUE(settled(bench, QStringLiteral("章节：5 章"))) << previewText(bench).toStdString();
  EXPECT_TRUE(previewText(bench).contains(QStringLiteral("第1章的正文。")));
  const int requests = site.totalRequests();

  // A start marker the page does not hold: the preview says so and marks the box.
  auto* start = control<QPlainTextEdit>(bench, "工作台_前");
  start->setFocus();
  QTest::keyClicks(start, QStringLiteral("x"));
  ASSERT_TRUE(settled(bench, QStringLiteral("开始标记：页面中没有开始标记")));
  EXPECT_FALSE(start->toolTip().isEmpty());
  start->setPlainText(QString::fromStdString(NovelSite::startMarker()));
  ASSERT_TRUE(settled(bench, QStringLiteral("第1章的正文。")));
  EXPECT_TRUE(start->toolTip().isEmpty());

  // A purge rule and the readable mode.
  control<QPlainTextEdit>(bench, "工作台_净化规则")->setPlainText(QStringLiteral("text:寒山"));
  ASSERT_TRUE(settled(bench, QStringLiteral("命中 1 次")));
  // The switch is the rule set's text mode: the body is the chapter unit's readable text, one
  // paragraph a line.
  control<QComboBox>(bench, "工作台_文本模式")->setCurrentIndex(1);
  EXPECT_EQ(bench.rules().textMode, "readable");
  ASSERT_TRUE(settled(bench, QStringLiteral("\u3000\u3000第1章的正文。\n\u3000\u3000第二段")))
      << previewText(bench).toStdString();
  EXPECT_FALSE(previewText(bench).contains(QLatin1Char('\r')));
  EXPECT_FALSE(previewText(bench).contains(QStringLiteral("寒山石径")));  // purged in readable text too
  EXPECT_EQ(site.totalRequests(), requests);  // every edit ran on the cached pages

  // Another row: its page is fetched in the background, once.
  control<QSpinBox>(bench, "工作台_章节序号")->setValue(4);
  ASSERT_TRUE(settled(bench, QStringLiteral("第 4 章《") + toQString(gbk(NovelSite::title(4)))));
  EXPECT_EQ(site.requests(4), 1);
  EXPECT_GE(bench.previewCount(), 5);
}

TEST_F(WorkbenchTest, ApplyFillsTheMainWindowsBoxes) {
  Workbench& bench = open();
  control<QLineEdit>(bench, "工作台_URL")->setText(QStringLiteral("http://127.0.0.1:1/b/"));
  control<QPlainTextEdit>(bench, "工作台_章节正则")->setPlainText(QStringLiteral("<a href=\"(\\d+)\">(.+?)</a>"));
  control<QLineEdit>(bench, "工作台_QURL")->setText(QStringLiteral("http://127.0.0.1:1/b/"));
  control<QPlainTextEdit>(bench, "工作台_前")->setPlainText(QStringLiteral("<div id=\"c\">"));
  control<QPlainTextEdit>(bench, "工作台_后")->setPlainText(QStringLiteral("</div>"));
  control<QLineEdit>(bench, "工作台_小说名字")->setText(QStringLiteral("山行记"));
  control<QLineEdit>(bench, "工作台_章节下一页")->setText(QStringLiteral("css:a.next"));
  control<QPlainTextEdit>(bench, "工作台_净化规则")->setPlainText(QStringLiteral("text:广告\n\n本站[^。]*。"));
  control<QComboBox>(bench, "工作台_文本模式")->setCurrentIndex(1);
  control<QPushButton>(bench, "应用")->click();
  const RuleSet r = window->rules();
  EXPECT_EQ(textToUtf8(r.catalogueUrl), "http://127.0.0.1:1/b/");
  EXPECT_EQ(textToUtf8(r.chapterPattern), "<a href=\"(\\d+)\">(.+?)</a>");
  EXPECT_EQ(textToUtf8(r.startMarker), "<div id=\"c\">");
  EXPECT_EQ(textToUtf8(r.novelName), "山行记");
  EXPECT_EQ(textToUtf8(r.nextPage), "css:a.next");
  ASSERT_EQ(r.purge.size(), 2u);
  EXPECT_EQ(textToUtf8(r.purge[1]), "本站[^。]*。");
  EXPECT_EQ(toQString(r.novelName), window->findChild<QLineEdit*>(QStringLiteral("编辑框_小说名字"))->text());
  EXPECT_EQ(r.textMode, "readable");  // the text mode is the rule set's, as "正文模式" shows it

  // Back to exact: the field returns to its default, so the rules stay six lines.
  control<QComboBox>(bench, "工作台_文本模式")->setCurrentIndex(0);
  control<QPushButton>(bench, "应用")->click();
  EXPECT_EQ(window->rules().textMode, "");
  // Rules the main window holds in readable mode open the workbench in readable mode.
  RuleSet readable = window->rules();
  readable.textMode = "readable";
  bench.setRules(readable);
  EXPECT_EQ(control<QComboBox>(bench, "工作台_文本模式")->currentIndex(), 1);
}

TEST_F(WorkbenchTest, AutoDetectProposesInTheBackgroundAndPreviewsTheProposal) {
  test::FixedSite site(test::smallBook(6));
  Workbench& bench = open();
  control<QLineEdit>(bench, "工作台_URL")->setText(QString::fromStdString(site.url("/b/")));
  const RuleSet before = window->rules();
  control<QPushButton>(bench, "自动识别")->click();
  EXPECT_TRUE(bench.busy());
  ASSERT_TRUE(settled(bench, QStringLiteral("章节：6 章")))
      << previewText(bench).toStdString() << control<QLabel>(bench, "工作台_状态")->text().toStdString();
  EXPECT_TRUE(previewText(bench).contains(QStringLiteral("第1章第6段")));
  EXPECT_FALSE(control<QPlainTextEdit>(bench, "工作台_章节正则")->toPlainText().isEmpty());
  EXPECT_TRUE(control<QLabel>(bench, "工作台_状态")->text().contains(QStringLiteral("自动识别")));
  EXPECT_EQ(control<QLineEdit>(bench, "工作台_小说名字")->text(), QStringLiteral("山行记"));
  EXPECT_LE(site.requests.load(), 4);  // the preview used the proposal's pages
  // Shown, not yet used: the main window keeps its rules until "应用".
  EXPECT_EQ(window->rules(), before);
  control<QPushButton>(bench, "应用")->click();
  EXPECT_EQ(window->rules().chapterPattern, bench.rules().chapterPattern);
}

}  // namespace
}  // namespace ravelkin
