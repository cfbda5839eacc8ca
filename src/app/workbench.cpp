/*
 * A rule workbench dialog that edits a copy of the main window's rules in form fields, previews
 * the chapter list and one chapter's body from pages held by a PreviewSession, and hands the
 * edited rules back on "应用". Each edit restarts a single-shot debounce timer whose timeout runs
 * refreshPreview. When the cache lacks pages, startFetch downloads them on a jthread that only
 * fills the cache, then queues a fresh preview on the GUI thread. autoDetect runs proposeRules on
 * a second jthread through the same session and queues its result back. Both threads share the
 * stop source stop_, which the destructor triggers before joining them.
 */
#include "app/workbench.h"

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>
#include <tuple>

#include "app/main_window.h"
#include "app/qtext.h"
#include "suggest/suggest.h"

namespace ravelkin {
namespace {

// Multi-line boxes hold their line breaks as CR LF, as rules and rule files expect.
Text boxText(const QPlainTextEdit* box) {
  return toText(box->toPlainText().replace(QLatin1Char('\n'), QStringLiteral("\r\n")));
}

void setBoxText(QPlainTextEdit* box, const Text& text) {
  // Reverses boxText: CR LF becomes the box's LF, so text read back with boxText comes out as it
  // went in.
  box->setPlainText(toQString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
}

// A list field (purge rules, header lines): one entry per line, blank lines dropped.
std::vector<Text> boxLines(const QPlainTextEdit* box) {
  std::vector<Text> lines;
  // A line of spaces counts as blank, but kept lines are stored untrimmed; e.g. "a\n  \n b" gives
  // the two entries "a" and " b".
  for (const QString& line : box->toPlainText().split(QLatin1Char('\n'))) {
    if (!line.trimmed().isEmpty()) lines.push_back(toText(line));
  }
  return lines;
}

void setBoxLines(QPlainTextEdit* box, const std::vector<Text>& lines) {
  QStringList all;
  for (const Text& l : lines) all << toQString(l);
  // Joined with LF, so boxLines on this text gives the same entries back.
  box->setPlainText(all.join(QLatin1Char('\n')));
}

QLineEdit* lineBox(const char* name) {
  auto* box = new QLineEdit;
  box->setObjectName(QString::fromUtf8(name));
  return box;
}

QPlainTextEdit* textBox(const char* name, int lines) {
  auto* box = new QPlainTextEdit;
  box->setObjectName(QString::fromUtf8(name));
  // Tab moves to the next field instead of typing a tab into the rule.
  box->setTabChangesFocus(true);
  box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  // The height fits the given number of lines plus a margin; e.g. 3 lines at a line spacing of 17
  // pixels give 61 pixels.
  box->setFixedHeight(box->fontMetrics().lineSpacing() * lines + 10);
  return box;
}

}  // namespace

// Without a fetcher, the session fetches through gatedFetcher over a new RequestGate. setRules
// copies the window's current rules, so edits made here reach the window only through apply.
Workbench::Workbench(MainWindow& main, PageFetcher fetchPage)
    : QDialog(&main),
      main_(main),
      session_(std::make_unique<PreviewSession>(
          fetchPage ? std::move(fetchPage) : gatedFetcher(std::make_shared<RequestGate>()))) {
  // openWorkbench looks up an open workbench by this object name among the window's direct
  // children, so the two names must match.
  setObjectName(QStringLiteral("规则工作台"));
  setWindowTitle(QStringLiteral("规则工作台"));
  buildControls();
  setRules(main.rules());
  resize(1000, 660);
}

// request_stop makes each worker return without queuing its result, and assigning an empty jthread
// joins it. Neither thread then outlives session_ or the widgets.
Workbench::~Workbench() {
  stop_.request_stop();
  fetcher_ = {};
  proposer_ = {};
}

void Workbench::buildControls() {
  auto* form = new QFormLayout;
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  url_ = lineBox("工作台_URL");
  name_ = lineBox("工作台_小说名字");
  prefix_ = lineBox("工作台_QURL");
  pattern_ = textBox("工作台_章节正则", 3);
  start_ = textBox("工作台_前", 2);
  end_ = textBox("工作台_后", 2);
  tocNextPage_ = lineBox("工作台_目录下一页");
  listSelector_ = lineBox("工作台_章节列表选择器");
  nextPage_ = lineBox("工作台_章节下一页");
  bodySelector_ = lineBox("工作台_正文选择器");
  resolveLinks_ = new QCheckBox(QStringLiteral("链接按所在页面补全"));
  resolveLinks_->setObjectName(QStringLiteral("工作台_补全链接"));
  purgeTitles_ = new QCheckBox(QStringLiteral("净化规则也用于章节名称"));
  purgeTitles_->setObjectName(QStringLiteral("工作台_净化标题"));
  purge_ = textBox("工作台_净化规则", 3);
  headers_ = textBox("工作台_请求头", 2);
  purge_->setPlaceholderText(QStringLiteral("每行一条：正则，或 text:原文"));
  headers_->setPlaceholderText(QStringLiteral("每行一个，如 User-Agent: Mozilla/5.0"));
  tocNextPage_->setPlaceholderText(QStringLiteral("正则（第一个分组是链接）或 css:选择器"));
  nextPage_->setPlaceholderText(QStringLiteral("正则（第一个分组是链接）或 css:选择器"));
  listSelector_->setPlaceholderText(QStringLiteral("如 css:#list dd a（代替章节正则）"));
  bodySelector_->setPlaceholderText(QStringLiteral("如 css:#content（代替开始/结束标记）"));

  form->addRow(QStringLiteral("目录URL"), url_);
  form->addRow(QStringLiteral("章节正则"), pattern_);
  form->addRow(QStringLiteral("网址前缀"), prefix_);
  form->addRow(QStringLiteral("开始标记"), start_);
  form->addRow(QStringLiteral("结束标记"), end_);
  form->addRow(QStringLiteral("小说名字"), name_);
  form->addRow(QStringLiteral("目录下一页"), tocNextPage_);
  form->addRow(QStringLiteral("章节列表选择器"), listSelector_);
  form->addRow(QStringLiteral("章节下一页"), nextPage_);
  form->addRow(QStringLiteral("正文选择器"), bodySelector_);
  form->addRow(QString(), resolveLinks_);
  form->addRow(QStringLiteral("净化规则"), purge_);
  form->addRow(QString(), purgeTitles_);
  form->addRow(QStringLiteral("请求头"), headers_);

  chapter_ = new QSpinBox;
  chapter_->setObjectName(QStringLiteral("工作台_章节序号"));
  // The range starts at 1..1; display widens it to the row count of each preview.
  chapter_->setRange(1, 1);
  chapter_->setPrefix(QStringLiteral("第 "));
  chapter_->setSuffix(QStringLiteral(" 章"));
  textMode_ = new QComboBox;
  textMode_->setObjectName(QStringLiteral("工作台_文本模式"));
  // The rule set's own text mode (the main window's "正文模式"): the preview shows the body as the
  // book would get it, and "应用" carries the choice over.
  textMode_->addItems({QStringLiteral("原样"), QStringLiteral("易读")});
  textMode_->setToolTip(QStringLiteral("即主窗口的“正文模式”，“应用”时一并带回"));
  auto* choose = new QHBoxLayout;
  choose->addWidget(new QLabel(QStringLiteral("预览")));
  choose->addWidget(chapter_);
  choose->addWidget(textMode_);
  choose->addStretch();

  preview_ = new QPlainTextEdit;
  preview_->setObjectName(QStringLiteral("工作台_预览"));
  preview_->setReadOnly(true);
  preview_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  status_ = new QLabel;
  status_->setObjectName(QStringLiteral("工作台_状态"));
  status_->setWordWrap(true);

  detectButton_ = new QPushButton(QStringLiteral("自动识别"));
  detectButton_->setObjectName(QStringLiteral("自动识别"));
  applyButton_ = new QPushButton(QStringLiteral("应用"));
  applyButton_->setObjectName(QStringLiteral("应用"));
  auto* reload = new QPushButton(QStringLiteral("重新下载页面"));
  reload->setObjectName(QStringLiteral("重新下载页面"));
  auto* close = new QPushButton(QStringLiteral("关闭"));
  close->setObjectName(QStringLiteral("关闭"));
  // No button is auto-default, so pressing Enter in a line box does not trigger "自动识别" or "应用".
  for (QPushButton* b : {detectButton_, applyButton_, reload, close}) b->setAutoDefault(false);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(detectButton_);
  buttons->addWidget(reload);
  buttons->addStretch();
  buttons->addWidget(applyButton_);
  buttons->addWidget(close);

  auto* left = new QWidget;
  left->setLayout(form);
  auto* right = new QWidget;
  auto* rightLayout = new QVBoxLayout(right);
  rightLayout->setContentsMargins(0, 0, 0, 0);
  rightLayout->addLayout(choose);
  rightLayout->addWidget(preview_, 1);
  rightLayout->addWidget(status_);
  auto* split = new QSplitter;
  split->addWidget(left);
  split->addWidget(right);
  split->setStretchFactor(0, 2);
  split->setStretchFactor(1, 3);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(split, 1);
  layout->addLayout(buttons);

  // Each change restarts the single-shot timer, so a burst of typing yields a single preview
  // kWorkbenchDebounceMs after the last keystroke.
  debounce_ = new QTimer(this);
  debounce_->setSingleShot(true);
  debounce_->setInterval(kWorkbenchDebounceMs);
  connect(debounce_, &QTimer::timeout, this, &Workbench::refreshPreview);
  for (QLineEdit* box : {url_, name_, prefix_, tocNextPage_, listSelector_, nextPage_, bodySelector_}) {
    connect(box, &QLineEdit::textChanged, this, &Workbench::scheduleRefresh);
  }
  for (QPlainTextEdit* box : {pattern_, start_, end_, purge_, headers_}) {
    connect(box, &QPlainTextEdit::textChanged, this, &Workbench::scheduleRefresh);
  }
  for (QCheckBox* box : {resolveLinks_, purgeTitles_}) {
    connect(box, &QCheckBox::toggled, this, &Workbench::scheduleRefresh);
  }
  connect(chapter_, &QSpinBox::valueChanged, this, &Workbench::scheduleRefresh);
  connect(textMode_, &QComboBox::currentIndexChanged, this, &Workbench::scheduleRefresh);
  connect(detectButton_, &QPushButton::clicked, this, &Workbench::autoDetect);
  connect(applyButton_, &QPushButton::clicked, this, &Workbench::apply);
  // Does nothing while a fetch runs. Otherwise it empties the cache, so refreshPreview finds the
  // pages missing and downloads them anew.
  connect(reload, &QPushButton::clicked, this, [this] {
    if (fetching_) return;
    session_->cache().clear();
    refreshPreview();
  });
  connect(close, &QPushButton::clicked, this, &QDialog::close);
}

// Starts from base_, the rules last given to setRules, so the fields that have no box here pass
// through unchanged.
RuleSet Workbench::rules() const {
  RuleSet r = base_;
  r.catalogueUrl = toText(url_->text());
  r.urlPrefix = toText(prefix_->text());
  r.startMarker = boxText(start_);
  r.chapterPattern = boxText(pattern_);
  r.novelName = toText(name_->text());
  r.endMarker = boxText(end_);
  r.tocNextPage = toText(tocNextPage_->text());
  r.listSelector = toText(listSelector_->text());
  r.nextPage = toText(nextPage_->text());
  r.bodySelector = toText(bodySelector_->text());
  r.resolveLinks = resolveLinks_->isChecked();
  r.purgeTitles = purgeTitles_->isChecked();
  r.purge = boxLines(purge_);
  r.headers = boxLines(headers_);
  // Index 1 writes the readable name. Index 0 clears the mode only when it reads as readable, so
  // any other stored mode value is kept.
  if (textMode_->currentIndex() == 1) {
    r.textMode = Text(kTextModeNames[1]);
  } else if (textModeOf(r) == TextMode::Readable) {
    r.textMode.clear();  // the default, so rules left exact stay six lines
  }
  return r;
}

// Each setter fires textChanged, toggled or currentIndexChanged, so loading rules schedules a
// preview through the debounce timer.
void Workbench::setRules(const RuleSet& r) {
  base_ = r;
  url_->setText(toQString(r.catalogueUrl));
  prefix_->setText(toQString(r.urlPrefix));
  setBoxText(start_, r.startMarker);
  setBoxText(pattern_, r.chapterPattern);
  name_->setText(toQString(r.novelName));
  setBoxText(end_, r.endMarker);
  tocNextPage_->setText(toQString(r.tocNextPage));
  listSelector_->setText(toQString(r.listSelector));
  nextPage_->setText(toQString(r.nextPage));
  bodySelector_->setText(toQString(r.bodySelector));
  resolveLinks_->setChecked(r.resolveLinks);
  purgeTitles_->setChecked(r.purgeTitles);
  setBoxLines(purge_, r.purge);
  setBoxLines(headers_, r.headers);
  textMode_->setCurrentIndex(textModeOf(r) == TextMode::Readable ? 1 : 0);
}

// The window receives base_ merged with the boxes, including the text mode chosen here.
void Workbench::apply() { main_.setRules(rules()); }

void Workbench::scheduleRefresh() { debounce_->start(); }

// Stopping the timer keeps a direct call from being followed by a second preview from a pending
// timeout. Pages the cache-only preview needs but lacks come back in missing.
void Workbench::refreshPreview() {
  debounce_->stop();
  QElapsedTimer clock;
  clock.start();
  const PreviewResult result = session_->preview(rules(), chapter_->value());
  if (!result.missing.empty()) {
    startFetch();
    // The last preview stays on screen until the pages arrive.
    if (!previews_) status_->setText(QStringLiteral("正在下载目录页和章节页…"));
    return;
  }
  // The time covers only this cache-only preview, in milliseconds; e.g. 2,400,000 ns shows as 2.4.
  display(result, static_cast<double>(clock.nsecsElapsed()) / 1e6);
}

// While a fetch runs, further calls return at once. When it ends, refreshPreview runs with the
// boxes' current rules, and any pages those still lack start the next fetch.
void Workbench::startFetch() {
  if (fetching_) {
    fetchAgain_ = true;
    return;
  }
  fetching_ = true;
  fetchAgain_ = false;
  updateCommands();
  status_->setText(QStringLiteral("正在下载页面…"));
  // The rules and chapter are copied when the fetch starts, so edits made during the download do
  // not reach this thread.
  fetcher_ = std::jthread([this, rules = rules(), chapter = chapter_->value(),
                           stop = stop_.get_token()] {
    // Only the pages land in the cache; the GUI thread then previews from it.
    std::ignore = session_->preview(rules, chapter, PreviewAccess::Network, stop);
    if (stop.stop_requested()) return;
    // Queued with the dialog as context, so fetching_ and the widgets are touched only on the GUI
    // thread.
    QMetaObject::invokeMethod(this, [this] {
      fetching_ = false;
      updateCommands();
      refreshPreview();
    }, Qt::QueuedConnection);
  });
}

// Ignored while a detection runs; the catalogue URL is trimmed before proposeRules gets it.
void Workbench::autoDetect() {
  if (proposing_) return;
  proposing_ = true;
  updateCommands();
  status_->setText(QStringLiteral("正在自动识别：下载目录页和几个章节页…"));
  const Text url = toText(url_->text().trimmed());
  proposer_ = std::jthread([this, url, stop = stop_.get_token()] {
    // Each page proposeRules asks for goes through the session's fetchCached, with the
    // chapter-page size limit and the shared stop token. The proposal is held in a shared_ptr so
    // the queued lambda can copy it.
    auto proposal = std::make_shared<Proposal>(proposeRules(url, [&](const Text& page) {
      return session_->fetchCached(
          {.url = page, .stop = stop, .limits = {.maxBodyBytes = kChapterPageMaxBytes}});
    }));
    if (stop.stop_requested()) return;
    QMetaObject::invokeMethod(this, [this, proposal] {
      proposing_ = false;
      RuleSet proposed = toRuleSet(*proposal);
      // The proposal knows nothing of request headers or of the reader's choices: the user's
      // stay.
      const RuleSet current = rules();
      proposed.headers = current.headers;
      proposed.textMode = current.textMode;
      proposed.blankLines = current.blankLines;
      proposed.keepBoilerplate = current.keepBoilerplate;
      proposed.outputFormat = current.outputFormat;
      proposed.conversion = current.conversion;
      // A proposal without a chapter pattern leaves the boxes untouched, though its chapter count
      // and notes are still shown.
      if (!proposal->chapterPattern.empty()) setRules(proposed);
      QStringList notes;
      for (const Text& n : proposal->notes) notes << toQString(n);
      status_->setText(
          QStringLiteral("自动识别：目录中 %1 章，下载了 %2 页。").arg(proposal->chapters.size()).arg(proposal->pagesFetched) +
          (notes.isEmpty() ? QString() : QLatin1Char('\n') + notes.join(QLatin1Char('\n'))));
      // Saved so that display keeps the detection summary above the timing line of later previews.
      proposalNotes_ = status_->text();
      updateCommands();
      refreshPreview();
    }, Qt::QueuedConnection);
  });
}

void Workbench::display(const PreviewResult& result, double milliseconds) {
  last_ = result;
  // previews_ counts shown previews; refreshPreview uses it to tell the first preview from later
  // ones.
  ++previews_;
  // The body's lines end in CR LF as in the book; the box shows one line per paragraph.
  preview_->setPlainText(
      QString::fromUtf8(describePreview(result)).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
  // setRange can clamp the value, e.g. from 5 to 3 when the list shrinks to three rows. Blocking
  // the spin box's signals keeps that from scheduling another preview.
  const QSignalBlocker quiet(chapter_);
  // A preview with no rows still leaves the range at 1..1.
  chapter_->setRange(1, std::max(1, result.rowCount));
  // Marks the fields that found nothing, with the reason as their tooltip.
  struct Mark {
    PreviewProblem::Field field;
    QWidget* box;
  };
  using F = PreviewProblem::Field;
  // Problems of the Chapter field are marked on the URL prefix box. Several problems for one field
  // join with line breaks, and a field with none has its tooltip and tint cleared.
  for (const Mark& m : {Mark{F::CatalogueUrl, url_}, Mark{F::ChapterPattern, pattern_},
                        Mark{F::ListSelector, listSelector_}, Mark{F::TocNextPage, tocNextPage_},
                        Mark{F::StartMarker, start_}, Mark{F::EndMarker, end_},
                        Mark{F::BodySelector, bodySelector_}, Mark{F::NextPage, nextPage_},
                        Mark{F::Purge, purge_}, Mark{F::Chapter, prefix_}}) {
    QString why;
    for (const PreviewProblem& p : result.problems) {
      if (p.field == m.field) why += (why.isEmpty() ? QString() : QStringLiteral("\n")) + toQString(p.message);
    }
    m.box->setToolTip(why);
    m.box->setStyleSheet(why.isEmpty() ? QString() : QStringLiteral("background: #fde8e8;"));
  }
  // While a detection or fetch runs, its own status text stays in place.
  if (!proposing_ && !fetching_) {
    QString text = QStringLiteral("预览用时 %1 毫秒（在已下载的页面上计算）").arg(milliseconds, 0, 'f', 1);
    if (!proposalNotes_.isEmpty()) text = proposalNotes_ + QLatin1Char('\n') + text;
    status_->setText(text);
  }
}

// Only the detect button depends on the workbench's state; the reload button checks fetching_
// itself.
void Workbench::updateCommands() {
  detectButton_->setEnabled(!proposing_);
}

Workbench& openWorkbench(MainWindow& main) {
  auto* bench = main.findChild<Workbench*>(QStringLiteral("规则工作台"), Qt::FindDirectChildrenOnly);
  // An open workbench is shown and raised again with its edits kept. Only a new one gets a first
  // preview, which starts a fetch if the pages are not yet cached.
  if (!bench) {
    bench = new Workbench(main);
    bench->refreshPreview();
  }
  bench->show();
  bench->raise();
  bench->activateWindow();
  return *bench;
}

}  // namespace ravelkin
