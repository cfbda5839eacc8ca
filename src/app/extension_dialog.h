// The dialog "扩展规则": the rule fields beyond the six classic ones (next pages, selectors,
// resolved links, purge rules, request headers). Its OK checks them all as a run would and
// keeps the dialog open, with the faulty field focused, until they pass.
#pragma once

#include <QDialog>
#include <functional>

#include "rules/rulefile.h"

class QCheckBox;
class QLineEdit;
class QPlainTextEdit;

namespace ravelkin {

class ExtensionRulesDialog : public QDialog {
 public:
  // refuse shows why the fields were not accepted (a message box over the dialog).
  ExtensionRulesDialog(const RuleSet& rules, std::function<void(QWidget*, const QString&)> refuse,
                       QWidget* parent = nullptr);

  // The rules the dialog was opened with, their extension fields as the dialog shows them now.
  // A multi-line box gives one entry per non-empty line.
  RuleSet rules() const;

  void accept() override;

 private:
  RuleSet rules_;
  std::function<void(QWidget*, const QString&)> refuse_;
  QLineEdit* nextPage_ = nullptr;
  QLineEdit* tocNextPage_ = nullptr;
  QLineEdit* listSelector_ = nullptr;
  QLineEdit* bodySelector_ = nullptr;
  QCheckBox* resolveLinks_ = nullptr;
  QPlainTextEdit* purge_ = nullptr;
  QCheckBox* purgeTitles_ = nullptr;
  QPlainTextEdit* headers_ = nullptr;
};

}  // namespace ravelkin
