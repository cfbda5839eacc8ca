/*
 * Edits the extension fields of a rule set and refuses to close on OK until they pass the same
 * rule check a run uses. The constructor fills one-line fields and multi-line boxes from the given
 * RuleSet; rules() reads them back over a copy of that set, and accept() checks the result. On a
 * failed check, refuse is called with the check's message, the named field takes the focus and the
 * dialog stays open.
 */
#include "app/extension_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QVBoxLayout>

#include "app/qtext.h"
#include "catalogue/rulecheck.h"

namespace ravelkin {
namespace {

// The field captions are the names the rule check uses in its messages, so a refusal names the
// box the user has to mend.
QLineEdit* lineField(QWidget* parent, const char* name, const char* hint, const Text& value) {
  auto* box = new QLineEdit(toQString(value), parent);
  box->setObjectName(QString::fromUtf8(name));
  box->setPlaceholderText(QString::fromUtf8(hint));
  box->setMinimumWidth(380);
  return box;
}

// Each entry in lines becomes one line of the box, so an entry holding a line break reads back
// through linesOf as two entries.
QPlainTextEdit* linesField(QWidget* parent, const char* name, const char* hint,
                           const std::vector<Text>& lines) {
  auto* box = new QPlainTextEdit(parent);
  box->setObjectName(QString::fromUtf8(name));
  box->setPlaceholderText(QString::fromUtf8(hint));
  box->setLineWrapMode(QPlainTextEdit::NoWrap);  // one rule per line, as the user sees it
  box->setTabChangesFocus(true);
  box->setFixedHeight(80);
  QStringList shown;
  for (const Text& line : lines) shown << toQString(line);
  box->setPlainText(shown.join(QLatin1Char('\n')));
  return box;
}

// Each text block is one line of the box, so a box holding "a", a line of spaces and "b" yields
// {"a", "b"}. Kept lines are not trimmed; only the test for blankness trims.
std::vector<Text> linesOf(const QPlainTextEdit* box) {
  std::vector<Text> lines;
  for (QTextBlock b = box->document()->begin(); b.isValid(); b = b.next()) {
    // A blank line is no rule: a purge rule of nothing would match everywhere.
    if (!b.text().trimmed().isEmpty()) lines.push_back(toText(b.text()));
  }
  return lines;
}

QLabel* caption(const char* text) { return new QLabel(QString::fromUtf8(text)); }

}  // namespace

ExtensionRulesDialog::ExtensionRulesDialog(const RuleSet& rules,
                                           std::function<void(QWidget*, const QString&)> refuse,
                                           QWidget* parent)
    : QDialog(parent), rules_(rules), refuse_(std::move(refuse)) {
  setObjectName(QStringLiteral("扩展规则"));
  setWindowTitle(QStringLiteral("扩展规则"));
  setAttribute(Qt::WA_QuitOnClose, false);

  nextPage_ = lineField(this, "章节下一页", "正则（第一组是链接），或 css:… / xpath:… 选出链接",
                        rules.nextPage);
  tocNextPage_ = lineField(this, "目录下一页", "同上，用于目录的下一页", rules.tocNextPage);
  listSelector_ = lineField(this, "章节列表选择器", "css:… 或 xpath:… 选出章节链接，代替章节正则",
                            rules.listSelector);
  bodySelector_ = lineField(this, "正文选择器", "css:… 或 xpath:… 选出正文，代替正文前后标记",
                            rules.bodySelector);
  resolveLinks_ =
      new QCheckBox(QStringLiteral("链接按所在页面的地址补全（不再需要网址前缀）"), this);
  resolveLinks_->setObjectName(QStringLiteral("链接按页面解析"));
  resolveLinks_->setChecked(rules.resolveLinks);
  purge_ = linesField(this, "净化规则", "每行一条：正则表达式，或 text:要删去的原文", rules.purge);
  purgeTitles_ = new QCheckBox(QStringLiteral("净化规则也用于章节名称"), this);
  purgeTitles_->setObjectName(QStringLiteral("净化章节名称"));
  purgeTitles_->setChecked(rules.purgeTitles);
  headers_ = linesField(this, "请求头", "每行一个，如 User-Agent: Mozilla/5.0", rules.headers);

  auto* form = new QFormLayout;
  form->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
  form->addRow(caption("章节下一页"), nextPage_);
  form->addRow(caption("目录下一页"), tocNextPage_);
  form->addRow(caption("章节列表选择器"), listSelector_);
  form->addRow(caption("正文选择器"), bodySelector_);
  // An empty caption puts the check box in the field column, under the fields.
  form->addRow(QString(), resolveLinks_);
  form->addRow(caption("净化规则"), purge_);
  form->addRow(QString(), purgeTitles_);
  form->addRow(caption("请求头"), headers_);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &ExtensionRulesDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &ExtensionRulesDialog::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(buttons);
  layout->setSizeConstraint(QLayout::SetFixedSize);
}

RuleSet ExtensionRulesDialog::rules() const {
  // Every field shown here overwrites its member of the copy, so an emptied box really clears the
  // rule.
  RuleSet r = rules_;
  r.nextPage = toText(nextPage_->text());
  r.tocNextPage = toText(tocNextPage_->text());
  r.listSelector = toText(listSelector_->text());
  r.bodySelector = toText(bodySelector_->text());
  r.resolveLinks = resolveLinks_->isChecked();
  r.purge = linesOf(purge_);
  r.purgeTitles = purgeTitles_->isChecked();
  r.headers = linesOf(headers_);
  return r;
}

void ExtensionRulesDialog::accept() {
  auto checked = checkRules(rules());
  // Passing closes the dialog; on failure QDialog::accept is never reached and the dialog stays
  // open.
  if (checked) {
    QDialog::accept();
    return;
  }
  using F = RuleCheckError::Field;
  QWidget* faulty = nullptr;
  switch (checked.error().field) {
    case F::NextPage:
      faulty = nextPage_;
      break;
    case F::TocNextPage:
      faulty = tocNextPage_;
      break;
    case F::ListSelector:
      faulty = listSelector_;
      break;
    case F::BodySelector:
      faulty = bodySelector_;
      break;
    case F::Purge:
      faulty = purge_;
      break;
    case F::Header:
      faulty = headers_;
      break;
    case F::TextMode:  // chosen from the menus, which offer only valid values
    case F::OutputFormat:
    case F::Conversion:
      break;
  }
  // The message is shown before the focus moves, so the faulty field has the focus when the box
  // over the dialog closes.
  if (refuse_) refuse_(this, toQString(checked.error().message));
  // Errors in fields this dialog lacks have no box to focus, so only their message is shown.
  if (!faulty) return;
  faulty->setFocus(Qt::OtherFocusReason);
  // The caret goes where the check found the fault, when it names a place in a one-line field.
  if (auto* line = qobject_cast<QLineEdit*>(faulty); line && checked.error().position > 0) {
    line->setCursorPosition(checked.error().position - 1);
  }
}

}  // namespace ravelkin
