#include "app/main_window.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QSlider>
#include <QStringListModel>
#include <QUrl>
#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "app/app_message.h"
#include "app/dialog_layout.h"
#include "app/settings_dialog.h"
#include "platform/thread_priority.h"

namespace tonmerle {
namespace {

enum ControlKind { GROUP_BOX, STATIC_TEXT, RADIO, EDIT, PUSH_BUTTON, TRACKBAR, COMBO, PROGRESS };

// The window's controls in tab order; positions and sizes in dialog units.
struct ControlTemplate {
  ControlKind kind;
  ControlId id;
  const char* text;
  int x, y, width, height;
  bool tabStop;
};

const ControlTemplate kControls[] = {
    {GROUP_BOX, CONTROL_NONE, "ここにファイルをドロップして下さい", 5, 5, 390, 40, false},
    {STATIC_TEXT, CONTROL_STATUS, "", 12, 17, 376, 25, false},
    {GROUP_BOX, CONTROL_NONE, "共通オプション", 5, 50, 390, 75, false},
    {STATIC_TEXT, CONTROL_NONE, "出力先フォルダ", 10, 77, 60, 11, false},
    {RADIO, CONTROL_CHOSEN_FOLDER, "出力先を指定する(&C)", 80, 65, 110, 11, false},
    {RADIO, CONTROL_SAME_FOLDER, "変換元と同じフォルダ(&S)", 200, 65, 110, 11, false},
    {EDIT, CONTROL_FOLDER, "", 80, 85, 265, 13, true},
    {PUSH_BUTTON, CONTROL_BROWSE, "参照(&R)", 355, 85, 35, 15, true},
    {STATIC_TEXT, CONTROL_NONE, "上書き設定", 10, 107, 60, 11, false},
    {RADIO, CONTROL_OVERWRITE, "強制上書き(&O)", 80, 105, 110, 11, false},
    {RADIO, CONTROL_SKIP, "変換をスキップ(&K)", 200, 105, 110, 11, false},
    {GROUP_BOX, CONTROL_NONE, "エンコードオプション", 5, 135, 280, 90, false},
    {STATIC_TEXT, CONTROL_NONE, "ビットレート", 10, 157, 50, 11, false},
    {TRACKBAR, CONTROL_BIT_RATE, "", 70, 154, 150, 15, true},
    {STATIC_TEXT, CONTROL_BIT_RATE_LABEL, "", 230, 157, 50, 11, false},
    {STATIC_TEXT, CONTROL_NONE, "変換品質", 10, 177, 50, 11, false},
    {TRACKBAR, CONTROL_COMPLEXITY, "", 70, 174, 150, 15, true},
    {STATIC_TEXT, CONTROL_COMPLEXITY_LABEL, "", 230, 177, 50, 11, false},
    {STATIC_TEXT, CONTROL_NONE, "バンド幅", 10, 197, 38, 11, false},
    {COMBO, CONTROL_BANDWIDTH, "", 55, 195, 110, 15, true},
    {STATIC_TEXT, CONTROL_NONE, "フレーム時間", 176, 197, 50, 11, false},
    {COMBO, CONTROL_FRAME_DURATION, "", 235, 195, 45, 15, true},
    {GROUP_BOX, CONTROL_NONE, "デコードオプション", 290, 135, 100, 90, false},
    {STATIC_TEXT, CONTROL_NONE, "出力形式", 300, 156, 40, 11, false},
    {COMBO, CONTROL_OUTPUT_FORMAT, "", 300, 170, 80, 15, true},
    {STATIC_TEXT, CONTROL_CURRENT_FILE, "", 15, 238, 370, 11, false},
    {STATIC_TEXT, CONTROL_NONE, "ファイル", 10, 257, 40, 11, false},
    {PROGRESS, CONTROL_FILE_PROGRESS, "", 60, 252, 290, 15, false},
    {STATIC_TEXT, CONTROL_FILE_PERCENT, "", 360, 257, 30, 11, false},
    {STATIC_TEXT, CONTROL_NONE, "全体", 10, 277, 40, 11, false},
    {PROGRESS, CONTROL_JOB_PROGRESS, "", 60, 273, 290, 15, false},
    {STATIC_TEXT, CONTROL_JOB_PERCENT, "", 360, 277, 30, 11, false},
    {PUSH_BUTTON, CONTROL_SETTINGS, "詳細設定…", 5, 295, 100, 20, true},
    {PUSH_BUTTON, CONTROL_ABORT, "中断(&A)", 180, 295, 100, 20, true},
    {PUSH_BUTTON, CONTROL_EXIT, "終了(&X)", 290, 295, 100, 20, true},
};

// The label beside each slider of the layout, and how it words the slider's value.
struct SliderLabel {
  ControlId slider;
  ControlId label;
  QString (*text)(int value);
};
const SliderLabel kSliderLabels[] = {
    {CONTROL_BIT_RATE, CONTROL_BIT_RATE_LABEL, BitRateText},
    {CONTROL_COMPLEXITY, CONTROL_COMPLEXITY_LABEL, ComplexityLabel},
};

// Sets a label's text cut in the middle of each line to fit its width ("/home/…/a.wav"),
// with the whole text as its tooltip when anything was cut.
void SetElidedText(QLabel* label, const QString& text) {
  const QFontMetrics metrics(label->font());
  const int width = std::max(1, label->width());
  QStringList lines = text.split(QLatin1Char('\n'));
  bool cut = false;
  for (QString& line : lines) {
    const QString fitted = metrics.elidedText(line, Qt::ElideMiddle, width);
    cut = cut || fitted != line;
    line = fitted;
  }
  label->setText(lines.join(QLatin1Char('\n')));
  label->setToolTip(cut ? text : QString());
}

// "3個のファイル", "1個のフォルダ" or "2個のファイルと1個のフォルダ".
QString DropContents(const QStringList& paths) {
  qsizetype folders = 0;
  for (const QString& path : paths) {
    if (QFileInfo(path).isDir()) ++folders;
  }
  const qsizetype files = paths.size() - folders;
  if (folders == 0) return QStringLiteral("%1個のファイル").arg(files);
  if (files == 0) return QStringLiteral("%1個のフォルダ").arg(folders);
  return QStringLiteral("%1個のファイルと%2個のフォルダ").arg(files).arg(folders);
}

constexpr int kDialogWidth = 400;  // dialog units
constexpr int kDialogHeight = 320;

QString PathText(const std::filesystem::path& path) { return QFile::decodeName(path.c_str()); }

}  // namespace

MainWindow::MainWindow(QWidget* parent) : QWidget(parent) {
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setWindowTitle(QStringLiteral("Tonmerle Version 0.02"));
  setFont(DialogFont());
  setAcceptDrops(true);
  CreateControls();
  SetUp();
}

MainWindow::~MainWindow() {
  // A collection in progress posts its result to this window: it must have ended first.
  if (collector_.joinable()) collector_.join();
  // The job's display and end notice point at this window: the threads must be gone first.
  manager_.reset();
}

QWidget* MainWindow::Control(int id) const {
  return findChild<QWidget*>(QString::number(id), Qt::FindDirectChildrenOnly);
}

void MainWindow::CreateControls() {
  const DialogBaseUnits units = BaseUnitsForFont(font());
  const QRect client = DialogRectToPixels(units, 0, 0, kDialogWidth, kDialogHeight);
  setFixedSize(client.size());

  QWidget* previousTabStop = nullptr;
  for (const ControlTemplate& entry : kControls) {
    const QString text = QString::fromUtf8(entry.text);
    QWidget* control = nullptr;
    switch (entry.kind) {
      case GROUP_BOX:
        control = new QGroupBox(text, this);
        break;
      case STATIC_TEXT: {
        auto* label = new QLabel(text, this);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        label->setTextFormat(Qt::PlainText);
        control = label;
        break;
      }
      case RADIO: {
        auto* radio = new QRadioButton(text, this);
        // Its button group (BindControls) keeps one radio of a pair checked; on its own a
        // radio neither unchecks its partner nor moves to it by the arrow keys.
        radio->setAutoExclusive(false);
        control = radio;
        break;
      }
      case EDIT:
        control = new QLineEdit(this);
        break;
      case PUSH_BUTTON: {
        auto* button = new QPushButton(text, this);
        button->setAutoDefault(false);
        control = button;
        break;
      }
      case TRACKBAR: {
        auto* slider = new QSlider(Qt::Horizontal, this);
        slider->setTickPosition(QSlider::NoTicks);
        control = slider;
        break;
      }
      case COMBO: {
        auto* combo = new QComboBox(this);
        combo->setEditable(false);
        control = combo;
        break;
      }
      case PROGRESS: {
        auto* bar = new QProgressBar(this);
        bar->setTextVisible(false);
        control = bar;
        break;
      }
    }
    if (entry.id != CONTROL_NONE) control->setObjectName(QString::number(entry.id));
    // The whole window is the drop target: a control that took drops itself (the folder
    // box would paste the dropped file's address) would keep a drop from starting a job.
    // Drag events refused here reach the window.
    control->setAcceptDrops(false);
    control->setGeometry(DialogRectToPixels(units, entry.x, entry.y, entry.width, entry.height));
    // Only the controls that are tab stops take the keyboard focus by Tab; the radios are
    // reached through their mnemonics.
    if (entry.tabStop) {
      control->setFocusPolicy(Qt::StrongFocus);
      if (previousTabStop != nullptr) setTabOrder(previousTabStop, control);
      previousTabStop = control;
    } else if (entry.kind == RADIO) {
      control->setFocusPolicy(Qt::ClickFocus);
    } else {
      control->setFocusPolicy(Qt::NoFocus);
    }
  }

  BindControls();
}

template <typename T>
T* MainWindow::Find(int id) const {
  return findChild<T*>(QString::number(id), Qt::FindDirectChildrenOnly);
}

void MainWindow::BindControls() {
  chosenFolder_ = Find<QRadioButton>(CONTROL_CHOSEN_FOLDER);
  folder_ = Find<QLineEdit>(CONTROL_FOLDER);
  browse_ = Find<QPushButton>(CONTROL_BROWSE);
  skip_ = Find<QRadioButton>(CONTROL_SKIP);
  currentFile_ = Find<QLabel>(CONTROL_CURRENT_FILE);
  fileProgress_ = Find<QProgressBar>(CONTROL_FILE_PROGRESS);
  filePercent_ = Find<QLabel>(CONTROL_FILE_PERCENT);
  jobProgress_ = Find<QProgressBar>(CONTROL_JOB_PROGRESS);
  jobPercent_ = Find<QLabel>(CONTROL_JOB_PERCENT);
  status_ = Find<QLabel>(CONTROL_STATUS);
  settingsButton_ = Find<QPushButton>(CONTROL_SETTINGS);
  abort_ = Find<QPushButton>(CONTROL_ABORT);
  exit_ = Find<QPushButton>(CONTROL_EXIT);

  destinationRadios_ = new QButtonGroup(this);
  for (const int* id = DESTINATION_RADIOS; *id != 0; ++id) {
    destinationRadios_->addButton(Find<QRadioButton>(*id), *id);
  }
  overwriteRadios_ = new QButtonGroup(this);
  for (const int* id = OVERWRITE_RADIOS; *id != 0; ++id) {
    overwriteRadios_->addButton(Find<QRadioButton>(*id), *id);
  }

  connect(destinationRadios_, &QButtonGroup::idClicked, this, &MainWindow::SelectDestination);
  connect(overwriteRadios_, &QButtonGroup::idClicked, this, &MainWindow::SelectOverwrite);
  connect(browse_, &QPushButton::clicked, this, &MainWindow::Browse);
  connect(abort_, &QPushButton::clicked, this, &MainWindow::Abort);
  connect(exit_, &QPushButton::clicked, this, &MainWindow::Exit);
  connect(settingsButton_, &QPushButton::clicked, this, &MainWindow::OpenSettingsDialog);
  // Each option control of the main window sets its row's value.
  for (size_t i = 0; i < WINDOW_OPTIONS.size(); ++i) {
    const int id = WINDOW_OPTIONS[i].control;
    if (id == 0) continue;
    if (auto* slider = Find<QSlider>(id)) {
      connect(slider, &QSlider::valueChanged, this, [this, i] { TakeControlValue(i); });
    } else if (auto* combo = Find<QComboBox>(id)) {
      connect(combo, &QComboBox::currentIndexChanged, this, [this, i] { TakeControlValue(i); });
    }
  }
}

void MainWindow::SetUp() {
  // The sliders' ranges and the lists' rows come from the option table.
  for (const WindowOption& shown : WINDOW_OPTIONS) {
    const OptionSpec& option = *shown.option;
    if (auto* combo = Find<QComboBox>(shown.control)) {
      FillCombo(combo, shown.list);
    } else if (auto* slider = Find<QSlider>(shown.control)) {
      InitTrackbar(slider, option.windowMinimum / option.windowStep,
                   option.windowMaximum / option.windowStep);
    }
  }
  InitProgressBar(fileProgress_);
  InitProgressBar(jobProgress_);
  // Same folder, overwrite, and the option table's defaults.
  ApplyOptionSettings(WindowSettings{});
  ResetProgressDisplay();
  EnableOptionControls(true);
  abort_->setEnabled(false);
  setWindowIcon(QIcon(QStringLiteral(":/tonmerle.png")));
}

void MainWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (centred_) return;
  centred_ = true;
  if (QScreen* shown = screen()) {
    QRect frame = frameGeometry();
    frame.moveCenter(shown->availableGeometry().center());
    move(frame.topLeft());
  }
}

// ---- Operations on the controls ----

void MainWindow::SelectRadio(QButtonGroup* group, int id) {
  for (QAbstractButton* radio : group->buttons()) radio->setChecked(group->id(radio) == id);
}

void MainWindow::FillCombo(QComboBox* combo, const OptionEntry* table) {
  for (const OptionEntry* row = table; row->text != nullptr; ++row) {
    combo->addItem(QString::fromUtf8(row->text));
  }
}

int MainWindow::SelectComboValue(const OptionEntry* table, int32_t value, QComboBox* combo) {
  int index = 0;
  for (const OptionEntry* row = table; row->text != nullptr; ++row, ++index) {
    if (row->value == value) {
      combo->setCurrentIndex(index);
      return 1;
    }
  }
  return 0;
}

int MainWindow::SelectComboValue(const OptionEntry* table, int32_t value, int id) {
  return SelectComboValue(table, value, Find<QComboBox>(id));
}

int32_t MainWindow::ComboValue(const OptionEntry* table, const QComboBox* combo) {
  const int selected = combo->currentIndex();
  const OptionEntry* row = table;
  for (int step = 0; step < selected && row->text != nullptr; ++step) ++row;
  return row->value;
}

int32_t MainWindow::ComboValue(const OptionEntry* table, int id) const {
  return ComboValue(table, Find<QComboBox>(id));
}

void MainWindow::InitTrackbar(QSlider* slider, int min, int max) {
  slider->setRange(min, max);
  // Page Up/Down move a fifth of the range, as a trackbar does.
  slider->setPageStep(std::max(1, (max - min) / 5));
  slider->setValue(min);
}

void MainWindow::InitProgressBar(QProgressBar* bar) {
  bar->setRange(0, 10000);
  bar->setValue(0);
}

void MainWindow::ShowProgress(QProgressBar* bar, QLabel* label, double fraction) {
  if (fraction >= 0.0) {  // false for NaN
    label->setText(PercentLabel(fraction));
    bar->setValue(static_cast<int>(fraction * 10000.0));
    bar->setEnabled(true);
  } else {
    bar->setValue(0);
    label->setText(QString());
    bar->setEnabled(false);
  }
}

void MainWindow::ShowProgress(int bar, int label, double fraction) {
  ShowProgress(Find<QProgressBar>(bar), Find<QLabel>(label), fraction);
}

void MainWindow::ResetProgressDisplay() {
  currentFile_->setText(QString());
  currentFile_->setToolTip(QString());
  ShowProgress(fileProgress_, filePercent_, -1.0);
  ShowProgress(jobProgress_, jobPercent_, -1.0);
}

void MainWindow::EnableOptionControls(bool enable) {
  for (const int* id = OPTION_CONTROLS; *id != 0; ++id) Control(*id)->setEnabled(enable);
  const bool folder = enable && chosenFolder_->isChecked();
  folder_->setEnabled(folder);
  browse_->setEnabled(folder);
}

int MainWindow::BrowseForFolder(QString* path) {
  const QString chosen =
      QFileDialog::getExistingDirectory(this, QStringLiteral("出力するフォルダを選択する"), *path);
  if (chosen.isEmpty()) return 0;
  *path = chosen;
  return 1;
}

// ---- The controls' slots ----

void MainWindow::SelectDestination(int id) {
  SelectRadio(destinationRadios_, id);
  EnableOptionControls(true);  // the folder box and the browse button follow the choice
}

void MainWindow::SelectOverwrite(int id) { SelectRadio(overwriteRadios_, id); }

void MainWindow::Browse() {
  QString path = folder_->text();
  if (BrowseForFolder(&path) == 1) folder_->setText(path);
}

void MainWindow::Abort() { Post(APPMSG_ABORT, 0); }

void MainWindow::Exit() { Post(APPMSG_EXIT, 0); }

void MainWindow::TakeControlValue(size_t index) {
  const WindowOption& shown = WINDOW_OPTIONS[index];
  if (auto* slider = Find<QSlider>(shown.control)) {
    values_[index].number = slider->value() * shown.option->windowStep;
  } else if (auto* combo = Find<QComboBox>(shown.control)) {
    values_[index].number = ComboValue(shown.list, combo);
  }
  ShowValues();
}

void MainWindow::ShowValues() {
  for (size_t i = 0; i < WINDOW_OPTIONS.size(); ++i) {
    const WindowOption& shown = WINDOW_OPTIONS[i];
    const int32_t value = values_[i].number;
    if (auto* slider = Find<QSlider>(shown.control)) {
      // A value the dialog set off the slider's steps or range: the nearest position,
      // and the label says the value itself.
      const int step = shown.option->windowStep;
      const QSignalBlocker quiet(slider);
      slider->setValue(std::clamp((value + step / 2) / step, slider->minimum(), slider->maximum()));
      for (const SliderLabel& label : kSliderLabels) {
        if (label.slider == shown.control) Find<QLabel>(label.label)->setText(label.text(value));
      }
    } else if (auto* combo = Find<QComboBox>(shown.control)) {
      const QSignalBlocker quiet(combo);
      SelectComboValue(shown.list, value, combo);
    }
  }
  UpdateStatusLine();
}

void MainWindow::UpdateStatusLine() {
  QStringList lines;
  QStringList changed;
  const std::vector<WindowSettings::Value> defaults = WindowSettings::StartValues();
  for (size_t i = 0; i < WINDOW_OPTIONS.size(); ++i) {
    const OptionSpec& option = *WINDOW_OPTIONS[i].option;
    // The main window shows its own controls' values.
    if (option.windowLabel == nullptr || option.windowControl != 0) continue;
    const WindowSettings::Value& value = values_[i];
    if (value == defaults[i]) continue;
    changed << QStringLiteral("%1: %2").arg(QString::fromUtf8(option.windowLabel),
                                            OptionValueLabel(option, value.number, value.text));
  }
  if (!changed.isEmpty()) lines << QStringLiteral("詳細設定 ") + changed.join(QStringLiteral("、"));
  if (!waiting_.isEmpty()) {
    const WaitingDrop& next = waiting_.first();
    QString line =
        QStringLiteral("次の変換: %1 (%2)").arg(DropContents(next.paths), next.paths.value(0));
    if (waiting_.size() > 1) line += QStringLiteral("、その後%1件").arg(waiting_.size() - 1);
    lines << line;
  }
  SetElidedText(status_, lines.join(QLatin1Char('\n')));
}

void MainWindow::RememberOptionsIn(QSettings* settings) {
  settings_ = settings;
  if (settings_ != nullptr) ApplyOptionSettings(LoadWindowSettings(*settings_));
}

void MainWindow::StoreOptions() {
  if (settings_ != nullptr) SaveWindowSettings(OptionSettings(), settings_);
}

WindowSettings MainWindow::OptionSettings() const {
  WindowSettings options;
  options.toFolder = chosenFolder_->isChecked();
  options.folder = folder_->text();
  options.skipExisting = skip_->isChecked();
  options.values = values_;
  return options;
}

void MainWindow::OpenSettingsDialog() {
  SettingsDialog dialog(OptionSettings(), this);
  dialog.setWindowModality(Qt::WindowModal);
  ++openBoxes_;
  const bool taken = dialog.exec() == QDialog::Accepted;
  --openBoxes_;
  if (taken) {
    ApplyOptionSettings(dialog.Settings());
    StoreOptions();
  }
  if (openBoxes_ == 0 && !waiting_.isEmpty()) {
    QMetaObject::invokeMethod(this, &MainWindow::TakeWaitingStartPaths, Qt::QueuedConnection);
  }
}

void MainWindow::ApplyOptionSettings(const WindowSettings& options) {
  SelectRadio(destinationRadios_, options.toFolder ? CONTROL_CHOSEN_FOLDER : CONTROL_SAME_FOLDER);
  folder_->setText(options.folder);
  SelectRadio(overwriteRadios_, options.skipExisting ? CONTROL_SKIP : CONTROL_OVERWRITE);
  if (options.values.size() == values_.size()) values_ = options.values;
  ShowValues();
  if (!JobRunning()) EnableOptionControls(true);
}

// ---- Display calls from the dispatcher thread ----

void MainWindow::ShowCurrentFile(const std::filesystem::path& input) {
  const QString text = PathText(input);
  QMetaObject::invokeMethod(
      this, [this, text] { SetElidedText(currentFile_, text); }, Qt::QueuedConnection);
}

void MainWindow::ShowFileProgress(double fraction) {
  QMetaObject::invokeMethod(
      this, [this, fraction] { ShowProgress(fileProgress_, filePercent_, fraction); },
      Qt::QueuedConnection);
}

void MainWindow::ShowJobProgress(double fraction) {
  QMetaObject::invokeMethod(
      this, [this, fraction] { ShowProgress(jobProgress_, jobPercent_, fraction); },
      Qt::QueuedConnection);
}

// ---- Application messages ----

void MainWindow::Post(uint32_t message, int32_t wParam, std::unique_ptr<ConversionJob> job) {
  QCoreApplication::postEvent(this, new AppMessageEvent(message, wParam, std::move(job)));
}

bool MainWindow::event(QEvent* event) {
  if (event->type() != AppMessageEvent::kType) return QWidget::event(event);
  auto* message = static_cast<AppMessageEvent*>(event);
  switch (message->message()) {
    case APPMSG_EXIT:
      HandleExit();
      break;
    case APPMSG_ABORT:
      HandleAbort();
      break;
    case APPMSG_START_JOB:
      HandleStartJob(std::move(message->job()));
      break;
    case APPMSG_JOB_DONE:
      HandleJobDone(message->wParam());
      break;
    default:
      break;
  }
  return true;
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (closing_) {
    event->accept();
    return;
  }
  // The close box asks as the exit button does.
  event->ignore();
  Post(APPMSG_EXIT, 0);
}

void MainWindow::CloseWindow() {
  StoreOptions();
  closing_ = true;
  close();
}

// ---- Drops ----

namespace {

// The local files and folders a drag carries; empty when it carries none.
QStringList LocalPaths(const QMimeData* mime) {
  QStringList paths;
  if (!mime->hasUrls()) return paths;
  for (const QUrl& url : mime->urls()) {
    if (url.isLocalFile()) paths << url.toLocalFile();
  }
  return paths;
}

}  // namespace

// A drag is taken only when it carries local paths and the window will build them into a
// job, now or when its turn comes; otherwise the platform shows that it is refused.
void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
  if (!closing_ && !LocalPaths(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void MainWindow::dragMoveEvent(QDragMoveEvent* event) {
  if (!closing_ && !LocalPaths(event->mimeData()).isEmpty()) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

void MainWindow::dropEvent(QDropEvent* event) {
  const QStringList paths = LocalPaths(event->mimeData());
  if (closing_ || paths.isEmpty()) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
  DropFiles(paths);
}

void MainWindow::DropFiles(const QStringList& paths) {
  // Handled after the drag source has been answered, so a message box shown for the
  // drop does not keep the file manager waiting.
  QMetaObject::invokeMethod(
      this, [this, paths] { HandleDrop(paths); }, Qt::QueuedConnection);
}

void MainWindow::OpenStartPaths(const QStringList& paths) {
  waiting_.append({paths, true});
  UpdateStatusLine();
  QMetaObject::invokeMethod(this, &MainWindow::TakeWaitingStartPaths, Qt::QueuedConnection);
}

bool MainWindow::Busy() const {
  return manager_ != nullptr || collecting_ || jobPosted_ || openBoxes_ > 0 || closing_;
}

void MainWindow::TakeWaitingStartPaths() {
  if (Busy() || waiting_.isEmpty()) return;
  const WaitingDrop next = waiting_.takeFirst();
  UpdateStatusLine();
  HandleDrop(next.paths, next.ask);
}

bool MainWindow::ConfirmJob(const ConversionJob& job,
                            const std::vector<std::filesystem::path>& dropped, uint32_t otherFiles,
                            const std::vector<size_t>& existing) {
  const QString place =
      chosenFolder_->isChecked() ? folder_->text() : QStringLiteral("変換元と同じフォルダ");
  std::optional<std::filesystem::path> outputFolder;
  if (chosenFolder_->isChecked()) {
    outputFolder = std::filesystem::path(QFile::encodeName(folder_->text()).toStdString());
  }
  JobReport report =
      PendingJobReport(job, dropped, otherFiles, existing, outputFolder, skip_->isChecked());
  report.text = QStringLiteral("%1個のファイルを変換します。\n出力先: %2")
                    .arg(static_cast<qulonglong>(job.items.count))
                    .arg(place) +
                report.text + QStringLiteral("\n\n変換を開始しますか？");
  // The pending job stays shown in the window while it is asked about.
  SetElidedText(currentFile_, QStringLiteral("変換待ち: %1個のファイル → %2")
                                  .arg(static_cast<qulonglong>(job.items.count))
                                  .arg(place));
  const int answer = ShowReport(report, QStringLiteral("変換確認"), true);
  currentFile_->setText(QString());
  currentFile_->setToolTip(QString());
  return answer == QMessageBox::Yes;
}

void MainWindow::HandleDrop(const QStringList& paths, bool ask) {
  // While a job runs, a drop is collected, or a box is open, the paths wait their turn.
  if (Busy()) {
    if (closing_) return;  // drags are refused once the window closes
    waiting_.append({paths, ask});
    UpdateStatusLine();
    return;
  }
  JobRequest request = ReadJobRequest(paths);
  // A job that is asked about first makes no folder before the answer.
  request.makeOutputFolders = !ask;
  collecting_ = true;
  EnableOptionControls(false);
  currentFile_->setText(QStringLiteral("変換するファイルを調べています…"));
  if (collector_.joinable()) collector_.join();
  // Walking folders and probing files waits on the disk: it runs below the window's
  // priority on a thread of its own, and the result comes back as a queued call.
  auto collect = [this, ask, gate = collectionGate_](JobRequest asked) {
    if (gate) gate();
    auto built = std::make_shared<BuiltJob>();
    BuildJobFromPaths(asked, built.get());
    auto dropped = std::make_shared<std::vector<std::filesystem::path>>(std::move(asked.paths));
    // The question lists the outputs that exist: looked for here, off the window's thread.
    auto existing = std::make_shared<std::vector<size_t>>();
    if (ask && built->job != nullptr) *existing = ExistingOutputs(built->job->items);
    QMetaObject::invokeMethod(
        this,
        [this, built, dropped, existing, ask] {
          HandleCollected(std::move(*built), std::move(*dropped), ask, *existing);
        },
        Qt::QueuedConnection);
  };
  try {
    collector_ = std::thread([collect, request]() mutable {
      LowerThreadPriority(kBackgroundNiceSteps);
      collect(std::move(request));
    });
  } catch (const std::system_error&) {
    collect(std::move(request));  // no thread to be had: collected here, the window waits
  }
}

JobRequest MainWindow::ReadJobRequest(const QStringList& paths) const {
  JobRequest request;
  request.paths.reserve(static_cast<size_t>(paths.size()));
  for (const QString& path : paths) {
    request.paths.emplace_back(QFile::encodeName(path).toStdString());
  }
  if (chosenFolder_->isChecked()) {
    request.outputFolder = QFile::encodeName(folder_->text()).toStdString();
  }
  JobOptions(&request.encodeOptions, &request.decodeOptions);
  return request;
}

void MainWindow::HandleCollected(BuiltJob built, std::vector<std::filesystem::path> dropped,
                                 bool ask, const std::vector<size_t>& existing) {
  if (collector_.joinable()) collector_.join();  // it has posted this: it is ending
  collecting_ = false;
  if (closing_ || built.job == nullptr) return;
  const uint32_t otherFiles = OtherFileCount(built.job->items, built.passedOver);
  if (built.job->items.count == 0) {
    ResetProgressDisplay();
    EnableOptionControls(true);
    ShowReport(NothingToConvertReport(built.job->items, dropped, otherFiles),
               QStringLiteral("警告"));
    TakeWaitingStartPaths();
    return;
  }
  // Files the window was started with are converted only on a yes: a file manager may
  // have opened them with Tonmerle when the user meant to play them.
  if (ask) {
    if (!ConfirmJob(*built.job, dropped, otherFiles, existing)) {
      ResetProgressDisplay();
      EnableOptionControls(true);
      TakeWaitingStartPaths();
      return;
    }
    if (chosenFolder_->isChecked()) built.createdFolders = MakeOutputFolders(&built.job->items);
  }
  createdFolders_ = std::move(built.createdFolders);
  dropped_ = std::move(dropped);
  otherFiles_ = otherFiles;
  built.job->display = this;
  built.job->postJobDone = [this](int32_t outcome) { Post(APPMSG_JOB_DONE, outcome); };
  // Drops stay ignored until the job has started.
  jobPosted_ = true;
  Post(APPMSG_START_JOB, 0, std::move(built.job));
}

void MainWindow::JobOptions(EncodeOptions* encode, DecodeOptions* decode) const {
  // What the window does not show keeps the option table's default.
  ApplyOptionDefaults(encode, decode);
  OptionSettings().Apply(encode, decode);
  FindOption("skip-existing")->apply(skip_->isChecked() ? 1 : 0, encode, decode);
}

void MainWindow::HandleStartJob(std::unique_ptr<ConversionJob> job) {
  jobPosted_ = false;
  if (manager_ != nullptr || closing_) return;  // the job is released with the event
  StoreOptions();
  currentFile_->setText(QString());
  EnableOptionControls(false);
  abort_->setEnabled(true);
  const auto workers = static_cast<uint32_t>(OptionSettings().Number("jobs"));
  manager_ = StartConversionManager(job, &launcher_, workers);
  if (manager_ == nullptr) {
    ShowMessage(QStringLiteral("変換作業を開始することができませんでした。"),
                QStringLiteral("強制停止"), QMessageBox::Critical, false);
  }
}

void MainWindow::HandleAbort() {
  if (manager_ == nullptr) return;
  ConversionManager* const asked = manager_.get();
  PauseWorkers(asked);
  const int answer = ShowMessage(QStringLiteral("変換を中止します。よろしいですか？"),
                                 QStringLiteral("中止確認"), QMessageBox::Question, true);
  // The job may have ended while the question was open; its manager is gone then and
  // there is nothing left to stop.
  if (manager_.get() != asked) return;
  ResumeWorkers(asked);
  if (answer == QMessageBox::No) return;
  StopConversionManager(asked, false);
  Post(APPMSG_JOB_DONE, JOB_DONE_ABORTED);
}

void MainWindow::HandleExit() {
  if (manager_ == nullptr) {
    CloseWindow();
    return;
  }
  ConversionManager* const asked = manager_.get();
  PauseWorkers(asked);
  // Drops waiting their turn end with the window: the question says so.
  const QString waiting =
      waiting_.isEmpty()
          ? QString()
          : QStringLiteral("待っている次の変換 %1件も行われません。").arg(waiting_.size());
  const int answer = ShowMessage(QStringLiteral("変換を中断して終了します。よろしいですか？"),
                                 QStringLiteral("終了確認"), QMessageBox::Question, true,
                                 QMessageBox::NoButton, waiting);
  if (manager_.get() != asked) {
    // The job ended while the question was open: a Yes still means leave.
    if (answer != QMessageBox::No) CloseWindow();
    return;
  }
  ResumeWorkers(asked);
  if (answer == QMessageBox::No) return;
  StopConversionManager(asked, true);  // posts APPMSG_JOB_DONE with JOB_DONE_EXIT
}

void MainWindow::HandleJobDone(int32_t outcome) {
  if (manager_ == nullptr && outcome != JOB_DONE_EXIT) {
    // A second end notice of a job already reported: a job that finished just as it was
    // aborted posts both. One report per job.
    return;
  }
  JobReport report;
  if (manager_ != nullptr) {
    // The results are read before the manager releases the job.
    if (outcome == JOB_DONE_FINISHED) {
      report = FinishedJobReport(*ConversionManagerJob(manager_.get()), dropped_, otherFiles_);
    }
    // A job that ended while the user was elsewhere is told on the desktop too.
    if (outcome == JOB_DONE_FINISHED && !isActiveWindow()) {
      notifier_.NotifyJobDone(ConversionManagerJob(manager_.get()));
    }
    manager_.reset();
  }
  switch (outcome) {
    case JOB_DONE_FINISHED:
      // Only a clean job gets the plain box; the report says what else happened.
      ShowReport(report, QStringLiteral("作業完了"));
      break;
    case JOB_DONE_ABORTED:
      // Folders the job made for outputs it never wrote are not left behind.
      RemoveEmptyFolders(createdFolders_);
      createdFolders_.clear();
      ShowMessage(QStringLiteral("変換作業は中断されました。"), QStringLiteral("作業中断"),
                  QMessageBox::Warning, false);
      break;
    case JOB_DONE_EXIT:
      RemoveEmptyFolders(createdFolders_);
      CloseWindow();
      return;
    default:
      break;
  }
  ResetProgressDisplay();
  EnableOptionControls(true);
  abort_->setEnabled(false);
  TakeWaitingStartPaths();
}

int MainWindow::ShowMessage(const QString& text, const QString& caption, int icon, bool yesNo,
                            int defaultButton, const QString& informative) {
  QMessageBox box(static_cast<QMessageBox::Icon>(icon), caption, text,
                  yesNo ? (QMessageBox::Yes | QMessageBox::No) : QMessageBox::Ok, this);
  box.setWindowModality(Qt::WindowModal);
  box.setInformativeText(informative);
  if (defaultButton != QMessageBox::NoButton) {
    box.setDefaultButton(static_cast<QMessageBox::StandardButton>(defaultButton));
  }
  ++openBoxes_;
  const int answer = box.exec();
  --openBoxes_;
  // Start paths that came while the box was open.
  if (openBoxes_ == 0 && !waiting_.isEmpty()) {
    QMetaObject::invokeMethod(this, &MainWindow::TakeWaitingStartPaths, Qt::QueuedConnection);
  }
  return answer;
}

int MainWindow::ShowReport(const JobReport& report, const QString& caption, bool yesNo) {
  QMessageBox box(yesNo ? QMessageBox::Question : report.icon, caption, report.text,
                  yesNo ? (QMessageBox::Yes | QMessageBox::No) : QMessageBox::Ok, this);
  box.setWindowModality(Qt::WindowModal);
  if (yesNo) box.setDefaultButton(QMessageBox::No);
  box.setInformativeText(report.informative);
  // A long list scrolls whole below: a list view, which shows ten thousand lines as fast
  // as ten (one row a line, all of one height).
  if (!report.detail.isEmpty()) {
    auto* lines = new QStringListModel(report.detail.split(QLatin1Char('\n')), &box);
    auto* list = new QListView(&box);
    list->setObjectName(QLatin1String(kReportListName));
    list->setUniformItemSizes(true);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list->setModel(lines);
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
      grid->addWidget(list, grid->rowCount(), 0, 1, grid->columnCount());
    }
  }
  ++openBoxes_;
  const int answer = box.exec();
  --openBoxes_;
  if (openBoxes_ == 0 && !waiting_.isEmpty()) {
    QMetaObject::invokeMethod(this, &MainWindow::TakeWaitingStartPaths, Qt::QueuedConnection);
  }
  return answer;
}

}  // namespace tonmerle
