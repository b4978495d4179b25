// The main window: the option controls, the drop target, the progress display of the
// running job, the confirmations around abort and exit and the report at the end of a
// job. Every control sits at its place in the dialog-unit table of main_window.cpp and
// carries its control id as its object name (e.g. "1021").
//
// The window runs at most one job. A drop or an Open that comes while a job runs or a box
// is open waits its turn and is shown in the status line; it is built into the next job
// when the window is free. The application messages (app_message.h) are posted to the
// window itself and handled in order; message boxes are modal to the window and keep
// serving those messages and the job's display updates while they are open.
//
// The option controls and the settings dialog (詳細設定…) come from WINDOW_OPTIONS: the
// window holds the value of every row, each control shows one, and a job takes them all
// through the rows.
#pragma once

#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "app/control_ids.h"
#include "app/desktop_notifier.h"
#include "app/job_report.h"
#include "app/launcher_progress.h"
#include "app/option_tables.h"
#include "app/window_settings.h"
#include "engine/job.h"
#include "engine/job_builder.h"
#include "engine/manager.h"

class QButtonGroup;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QSlider;
class QMessageBox;
class QSettings;

namespace tonmerle {

class MainWindow : public QWidget, private ProgressDisplay {
  Q_OBJECT

 public:
  explicit MainWindow(QWidget* parent = nullptr);
  ~MainWindow() override;

  // The control with the given id (ControlId), or null.
  QWidget* Control(int id) const;

  // The window's operations on controls given by id, as the tests reach them.
  // Selects the row with the value: 1, or 0 (nothing selected) when no row has it.
  int SelectComboValue(const OptionEntry* table, int32_t value, int id);
  // The value of the selected row; the first row's when nothing is selected, 0 when the
  // selection lies past the table's end.
  int32_t ComboValue(const OptionEntry* table, int id) const;
  // fraction >= 0: label "%3.0f%%" of fraction x 100, bar at fraction x 10000 cut toward
  // zero, bar enabled. Negative or NaN: label "", bar at 0 and disabled.
  void ShowProgress(int bar, int label, double fraction);

  // Enables or disables the option controls; the folder box and the browse button follow
  // radio 1012 when enabling and are disabled with the rest.
  void EnableOptionControls(bool enable);
  // Asks for a folder, starting at *path. 1 and *path replaced, or 0 (cancelled, *path
  // unchanged).
  int BrowseForFolder(QString* path);

  // The encode and decode settings a drop gives its job now: what the option controls
  // show, read through the option table, and the table's defaults for the rest.
  void JobOptions(EncodeOptions* encode, DecodeOptions* decode) const;

  // Takes local file paths as a drop onto the window does (folders are walked); while a
  // job runs or a box is open they wait their turn.
  void DropFiles(const QStringList& paths);
  // Takes the paths the program was started with, or that a later start handed over:
  // they are built into a job as a drop is, but the job is only shown (its file count,
  // output place and the outputs it would replace) and starts when the user answers
  // はい; nothing is written before. While a job runs or a box is open the paths wait
  // their turn, in the order they came.
  void OpenStartPaths(const QStringList& paths);
  // True while a job runs.
  bool JobRunning() const { return manager_ != nullptr; }
  // True from a drop until its job starts or its report is shown: its files are being
  // collected and probed on a background thread, and further drops wait their turn.
  bool CollectingFiles() const { return collecting_; }
  // The drops and start paths waiting for their turn, oldest first.
  int WaitingDrops() const { return static_cast<int>(waiting_.size()); }
  // Called on the collecting thread before a drop's files are collected; a test holds
  // the collection there. Set while idle.
  void SetCollectionGate(std::function<void()> gate) { collectionGate_ = std::move(gate); }

  // Restores the options stored in settings now, and stores them there again whenever a
  // job starts and when the window closes. The settings must outlive the window.
  void RememberOptionsIn(QSettings* settings);
  // What the option controls and the settings dialog show now.
  WindowSettings OptionSettings() const;
  // Opens the settings dialog (詳細設定…); on OK its choices are taken and remembered.
  void OpenSettingsDialog();
  // Sets the option controls (and their labels) to the values; for an idle window, the
  // folder box and browse button follow the destination radio as a click on it would do.
  void ApplyOptionSettings(const WindowSettings& options);

 protected:
  bool event(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private slots:
  // The radio groups' clicks, with the id of the radio clicked.
  void SelectDestination(int id);
  void SelectOverwrite(int id);
  void Browse();
  void Abort();
  void Exit();

 private:
  // ProgressDisplay, called from the manager's dispatcher thread: each call is queued to
  // the window's thread and returns at once, so a stop that joins the dispatcher never
  // waits for a display update.
  void ShowCurrentFile(const std::filesystem::path& input) override;
  void ShowFileProgress(double fraction) override;
  void ShowJobProgress(double fraction) override;

  void CreateControls();
  void BindControls();
  void SetUp();
  // The control with the id, if it is a T.
  template <typename T>
  T* Find(int id) const;

  // The window's operations on its controls.
  static void SelectRadio(QButtonGroup* group, int id);
  static void FillCombo(QComboBox* combo, const OptionEntry* table);
  static int SelectComboValue(const OptionEntry* table, int32_t value, QComboBox* combo);
  static int32_t ComboValue(const OptionEntry* table, const QComboBox* combo);
  static void InitTrackbar(QSlider* slider, int min, int max);
  static void InitProgressBar(QProgressBar* bar);
  static void ShowProgress(QProgressBar* bar, QLabel* label, double fraction);
  void ResetProgressDisplay();

  void Post(uint32_t message, int32_t wParam, std::unique_ptr<ConversionJob> job = nullptr);
  // ask: a job of start paths, started only after ConfirmJob.
  // The paths wait their turn when the window is busy.
  void HandleDrop(const QStringList& paths, bool ask = false);
  // A job runs or is on its way, a drop is being collected, a box is open or the window
  // closes: a drop now waits.
  bool Busy() const;
  // The status line: the dialog's choices away from their defaults and the waiting drops;
  // each line cut in the middle to fit, the whole text as the tooltip.
  void UpdateStatusLine();
  // A slider or combo box of WINDOW_OPTIONS row `index` was moved by the user.
  void TakeControlValue(size_t index);
  // Shows values_ on the main window's controls and their labels.
  void ShowValues();
  // What the option controls ask of a job of these dropped paths.
  JobRequest ReadJobRequest(const QStringList& paths) const;
  // The drop's files are collected: starts the job (after a はい where ask is set), or
  // says why there is none.
  // existing: the items whose outputs exist (ExistingOutputs), for the question of `ask`.
  void HandleCollected(BuiltJob built, std::vector<std::filesystem::path> dropped, bool ask,
                       const std::vector<size_t>& existing);
  // The pending job's question, with the outputs it would replace and the files it
  // leaves out: true when the user answered はい.
  bool ConfirmJob(const ConversionJob& job, const std::vector<std::filesystem::path>& dropped,
                  uint32_t otherFiles, const std::vector<size_t>& existing);
  // Builds the first waiting drop or start paths when the window is idle and no box is open.
  void TakeWaitingStartPaths();
  void HandleStartJob(std::unique_ptr<ConversionJob> job);
  void HandleAbort();
  void HandleExit();
  void HandleJobDone(int32_t outcome);
  // defaultButton: the QMessageBox::StandardButton Enter presses; NoButton for Qt's choice.
  // informative: lines below the text.
  int ShowMessage(const QString& text, const QString& caption, int icon, bool yesNo,
                  int defaultButton = 0, const QString& informative = QString());
  // The report's box; with yesNo a question (はい/いいえ, いいえ the default). The answer.
  int ShowReport(const JobReport& report, const QString& caption, bool yesNo = false);
  void CloseWindow();

  // The controls the window works with; made by CreateControls, owned by the window.
  QRadioButton* chosenFolder_ = nullptr;       // 1012
  QLineEdit* folder_ = nullptr;                // 1013
  QPushButton* browse_ = nullptr;              // 1014
  QRadioButton* skip_ = nullptr;               // 1016
  QLabel* currentFile_ = nullptr;              // 1041
  QProgressBar* fileProgress_ = nullptr;       // 1042
  QLabel* filePercent_ = nullptr;              // 1043
  QProgressBar* jobProgress_ = nullptr;        // 1044
  QLabel* jobPercent_ = nullptr;               // 1045
  QLabel* status_ = nullptr;                   // 1047
  QPushButton* settingsButton_ = nullptr;      // 1057
  QPushButton* abort_ = nullptr;               // 1058
  QPushButton* exit_ = nullptr;                // 1059
  QButtonGroup* destinationRadios_ = nullptr;  // DESTINATION_RADIOS
  QButtonGroup* overwriteRadios_ = nullptr;    // OVERWRITE_RADIOS
  void StoreOptions();

  ManagerPtr manager_;       // the running job's manager; empty while idle
  bool collecting_ = false;  // a drop's files are being collected
  std::thread collector_;    // collects them; joined before the next
  std::function<void()> collectionGate_;
  // What the running job's report names its files by, and counts besides its items.
  std::vector<std::filesystem::path> dropped_;
  uint32_t otherFiles_ = 0;
  LauncherProgress launcher_;
  int openBoxes_ = 0;  // message boxes of this window now open
  // Drops and start paths not yet built, oldest first; ask: a start path's job, started
  // only on a yes.
  struct WaitingDrop {
    QStringList paths;
    bool ask = false;
  };
  QList<WaitingDrop> waiting_;
  // The value of every WINDOW_OPTIONS row (WindowSettings::values).
  std::vector<WindowSettings::Value> values_ = WindowSettings::StartValues();
  // The folders the running job made for its outputs: removed when left empty by a stop.
  std::vector<std::filesystem::path> createdFolders_;
  bool jobPosted_ = false;  // APPMSG_START_JOB posted and not yet handled
  bool closing_ = false;    // set once the window is to close for good
  bool centred_ = false;

  DesktopNotifier notifier_;
  QSettings* settings_ = nullptr;  // where the options are remembered; none in tests
};

}  // namespace tonmerle
