// The rule workbench ("规则工作台"): the rule fields with the extensions, and a preview of what
// they do to the site, recomputed as the user types. The catalogue and one chapter are fetched
// once in the background and cached; each edit re-runs the rules on the cached pages (through the
// same chapter list and chapter unit a download run uses) on the GUI thread, debounced.
// "自动识别" proposes a whole rule set from the catalogue URL in the background and shows it here;
// "应用" copies the fields into the main window's boxes.
#pragma once

#include <QDialog>
#include <memory>
#include <stop_token>
#include <thread>

#include "net/fetch.h"
#include "preview/preview.h"
#include "rules/rulefile.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QTimer;

namespace ravelkin {

class MainWindow;

// Quiet time after a keystroke before the preview is recomputed.
inline constexpr int kWorkbenchDebounceMs = 80;

class Workbench : public QDialog {
 public:
  // The fields start as the main window's rules. fetchPage does the network requests (paced by
  // a request gate of its own when empty).
  explicit Workbench(MainWindow& main, PageFetcher fetchPage = {});
  ~Workbench() override;

  RuleSet rules() const;
  void setRules(const RuleSet& rules);

  // "自动识别": the proposal for the URL in the box, worked out in the background; when it
  // arrives its fields replace the workbench's (not the main window's) and are previewed.
  void autoDetect();
  // "应用": the fields into the main window's boxes.
  void apply();
  // Recomputes the preview now from the cached pages, fetching in the background what is missing.
  void refreshPreview();

  // True while pages are being fetched or a proposal is being worked out.
  bool busy() const { return fetching_ || proposing_; }
  const PreviewResult& lastPreview() const { return last_; }
  // Previews shown so far (each recomputation counts one).
  int previewCount() const { return previews_; }

 private:
  void buildControls();
  void scheduleRefresh();
  void startFetch();
  void display(const PreviewResult& result, double milliseconds);
  void updateCommands();

  MainWindow& main_;
  RuleSet base_;  // fields the workbench does not show are kept from here
  std::unique_ptr<PreviewSession> session_;
  PreviewResult last_;
  QString proposalNotes_;  // what the last "自动识别" said, shown above the timing
  int previews_ = 0;
  bool fetching_ = false;
  bool fetchAgain_ = false;  // the rules changed while a fetch was running
  bool proposing_ = false;
  std::stop_source stop_;
  std::jthread fetcher_;
  std::jthread proposer_;

  QTimer* debounce_ = nullptr;
  QLineEdit* url_ = nullptr;
  QLineEdit* name_ = nullptr;
  QLineEdit* prefix_ = nullptr;
  QPlainTextEdit* pattern_ = nullptr;
  QPlainTextEdit* start_ = nullptr;
  QPlainTextEdit* end_ = nullptr;
  QLineEdit* tocNextPage_ = nullptr;
  QLineEdit* listSelector_ = nullptr;
  QLineEdit* nextPage_ = nullptr;
  QLineEdit* bodySelector_ = nullptr;
  QCheckBox* resolveLinks_ = nullptr;
  QCheckBox* purgeTitles_ = nullptr;
  QPlainTextEdit* purge_ = nullptr;
  QPlainTextEdit* headers_ = nullptr;
  QSpinBox* chapter_ = nullptr;
  QComboBox* textMode_ = nullptr;
  QPlainTextEdit* preview_ = nullptr;
  QLabel* status_ = nullptr;
  QPushButton* detectButton_ = nullptr;
  QPushButton* applyButton_ = nullptr;
};

// Shows the main window's workbench, making it the first time.
Workbench& openWorkbench(MainWindow& main);

}  // namespace ravelkin
