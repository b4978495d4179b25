#include "app/main_window.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSlider>
#include <QUrl>
#include <algorithm>
#include <vector>

#include "app/app_message.h"
#include "app/dialog_layout.h"
#include "engine/result_text.h"

namespace tonmerle {
namespace {

enum ControlKind { GROUP_BOX, STATIC_TEXT, RADIO, EDIT, PUSH_BUTTON, TRACKBAR, COMBO, PROGRESS };

// The window's controls in tab order; positions and sizes in dialog units. Id -1 marks a
// control the code never addresses.
struct ControlTemplate {
  ControlKind kind;
  int id;
  const char* text;
  int x, y, width, height;
  bool tabStop;
};

const ControlTemplate kControls[] = {
    {GROUP_BOX, -1, "ここにファイルをドロップして下さい", 5, 5, 390, 40, false},
    {GROUP_BOX, -1, "共通オプション", 5, 50, 390, 75, false},
    {STATIC_TEXT, -1, "出力先フォルダ", 10, 77, 60, 11, false},
    {RADIO, 1012, "出力先を指定する(&C)", 80, 65, 110, 11, false},
    {RADIO, 1011, "変換元と同じフォルダ(&S)", 200, 65, 110, 11, false},
    {EDIT, 1013, "", 80, 85, 265, 13, true},
    {PUSH_BUTTON, 1014, "参照(&R)", 355, 85, 35, 15, true},
    {STATIC_TEXT, -1, "上書き設定", 10, 107, 60, 11, false},
    {RADIO, 1015, "強制上書き(&O)", 80, 105, 110, 11, false},
    {RADIO, 1016, "変換をスキップ(&K)", 200, 105, 110, 11, false},
    {GROUP_BOX, -1, "エンコードオプション", 5, 135, 280, 90, false},
    {STATIC_TEXT, -1, "ビットレート", 10, 157, 50, 11, false},
    {TRACKBAR, 1021, "", 70, 154, 150, 15, true},
    {STATIC_TEXT, 1023, "", 230, 157, 50, 11, false},
    {STATIC_TEXT, -1, "変換品質", 10, 177, 50, 11, false},
    {TRACKBAR, 1022, "", 70, 174, 150, 15, true},
    {STATIC_TEXT, 1024, "", 230, 177, 50, 11, false},
    {STATIC_TEXT, -1, "バンド幅", 10, 197, 38, 11, false},
    {COMBO, 1025, "", 55, 195, 110, 15, true},
    {STATIC_TEXT, -1, "フレーム時間", 176, 197, 50, 11, false},
    {COMBO, 1026, "", 235, 195, 45, 15, true},
    {GROUP_BOX, -1, "デコードオプション", 290, 135, 100, 90, false},
    {STATIC_TEXT, -1, "出力形式", 300, 156, 40, 11, false},
    {COMBO, 1031, "", 300, 170, 80, 15, true},
    {STATIC_TEXT, 1041, "", 15, 238, 370, 11, false},
    {STATIC_TEXT, -1, "ファイル", 10, 257, 40, 11, false},
    {PROGRESS, 1042, "", 60, 252, 290, 15, false},
    {STATIC_TEXT, 1043, "", 360, 257, 30, 11, false},
    {STATIC_TEXT, -1, "全体", 10, 277, 40, 11, false},
    {PROGRESS, 1044, "", 60, 273, 290, 15, false},
    {STATIC_TEXT, 1045, "", 360, 277, 30, 11, false},
    {PUSH_BUTTON, 1058, "中断(&A)", 180, 295, 100, 20, true},
    {PUSH_BUTTON, 1059, "終了(&X)", 290, 295, 100, 20, true},
};

constexpr int kDialogWidth = 400;  // dialog units
constexpr int kDialogHeight = 320;

// How many failed items the report names one by one.
constexpr int kReportedFailures = 10;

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
  // The job's display and end notice point at this window: the threads must be gone first.
  if (manager_ != nullptr) DestroyConversionManager(manager_);
  manager_ = nullptr;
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
        // The window decides which radio of a group is checked (SelectRadio).
        radio->setAutoExclusive(false);
        const int id = entry.id;
        connect(radio, &QRadioButton::clicked, this, [this, id] {
          if (id == 1011 || id == 1012) {
            SelectRadio(DESTINATION_RADIOS, id);
            EnableOptionControls(true);
          } else {
            SelectRadio(OVERWRITE_RADIOS, id);
          }
        });
        control = radio;
        break;
      }
      case EDIT:
        control = new QLineEdit(this);
        break;
      case PUSH_BUTTON: {
        auto* button = new QPushButton(text, this);
        button->setAutoDefault(false);
        const int id = entry.id;
        connect(button, &QPushButton::clicked, this, [this, id] {
          if (id == 1014) {
            auto* edit = static_cast<QLineEdit*>(Control(1013));
            QString path = edit->text();
            if (BrowseForFolder(&path) == 1) edit->setText(path);
          } else if (id == 1058) {
            Post(APPMSG_ABORT, 0);
          } else if (id == 1059) {
            Post(APPMSG_EXIT, 0);
          }
        });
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
    if (entry.id != -1) control->setObjectName(QString::number(entry.id));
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

  auto* bitRate = static_cast<QSlider*>(Control(1021));
  connect(bitRate, &QSlider::valueChanged, this, [this](int position) {
    static_cast<QLabel*>(Control(1023))->setText(BitRateLabel(position));
  });
  auto* complexity = static_cast<QSlider*>(Control(1022));
  connect(complexity, &QSlider::valueChanged, this, [this](int position) {
    static_cast<QLabel*>(Control(1024))->setText(ComplexityLabel(position));
  });
}

void MainWindow::SetUp() {
  InitTrackbar(1021, 2, 24);
  InitTrackbar(1022, 1, 10);
  FillCombo(1025, BANDWIDTH_OPTIONS);
  FillCombo(1026, FRAME_DURATION_OPTIONS);
  FillCombo(1031, OUTPUT_FORMAT_OPTIONS);
  InitProgressBar(1042);
  InitProgressBar(1044);
  SelectRadio(DESTINATION_RADIOS, 1011);
  SelectRadio(OVERWRITE_RADIOS, 1015);
  static_cast<QSlider*>(Control(1021))->setValue(16);
  static_cast<QLabel*>(Control(1023))->setText(BitRateLabel(16));
  static_cast<QSlider*>(Control(1022))->setValue(10);
  static_cast<QLabel*>(Control(1024))->setText(ComplexityLabel(10));
  SelectComboValue(BANDWIDTH_OPTIONS, 48000, 1025);
  SelectComboValue(FRAME_DURATION_OPTIONS, 960, 1026);
  SelectComboValue(OUTPUT_FORMAT_OPTIONS, 2, 1031);
  ResetProgressDisplay();
  EnableOptionControls(true);
  Control(1058)->setEnabled(false);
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

void MainWindow::SelectRadio(const int* group, int id) {
  for (const int* member = group; *member != 0; ++member) {
    static_cast<QRadioButton*>(Control(*member))->setChecked(*member == id);
  }
}

void MainWindow::FillCombo(int id, const OptionEntry* table) {
  auto* combo = static_cast<QComboBox*>(Control(id));
  for (const OptionEntry* row = table; row->text != nullptr; ++row) {
    combo->addItem(QString::fromUtf8(row->text));
  }
}

int MainWindow::SelectComboValue(const OptionEntry* table, int32_t value, int id) {
  int index = 0;
  for (const OptionEntry* row = table; row->text != nullptr; ++row, ++index) {
    if (row->value == value) {
      static_cast<QComboBox*>(Control(id))->setCurrentIndex(index);
      return 1;
    }
  }
  return 0;
}

int32_t MainWindow::ComboValue(const OptionEntry* table, int id) const {
  const int selected = static_cast<QComboBox*>(Control(id))->currentIndex();
  const OptionEntry* row = table;
  for (int step = 0; step < selected && row->text != nullptr; ++step) ++row;
  return row->value;
}

void MainWindow::InitTrackbar(int id, int min, int max) {
  auto* slider = static_cast<QSlider*>(Control(id));
  slider->setRange(min, max);
  // Page Up/Down move a fifth of the range, as a trackbar does.
  slider->setPageStep(std::max(1, (max - min) / 5));
  slider->setValue(min);
}

void MainWindow::InitProgressBar(int id) {
  auto* bar = static_cast<QProgressBar*>(Control(id));
  bar->setRange(0, 10000);
  bar->setValue(0);
}

void MainWindow::ShowProgress(int bar, int label, double fraction) {
  auto* progress = static_cast<QProgressBar*>(Control(bar));
  auto* text = static_cast<QLabel*>(Control(label));
  if (fraction >= 0.0) {  // false for NaN
    text->setText(PercentLabel(fraction));
    progress->setValue(static_cast<int>(fraction * 10000.0));
    progress->setEnabled(true);
  } else {
    progress->setValue(0);
    text->setText(QString());
    progress->setEnabled(false);
  }
}

void MainWindow::ResetProgressDisplay() {
  static_cast<QLabel*>(Control(1041))->setText(QString());
  ShowProgress(1042, 1043, -1.0);
  ShowProgress(1044, 1045, -1.0);
}

void MainWindow::EnableOptionControls(bool enable) {
  for (const int* id = OPTION_CONTROLS; *id != 0; ++id) Control(*id)->setEnabled(enable);
  const bool folder = enable && IsChecked(1012);
  Control(1013)->setEnabled(folder);
  Control(1014)->setEnabled(folder);
}

int MainWindow::BrowseForFolder(QString* path) {
  const QString chosen =
      QFileDialog::getExistingDirectory(this, QStringLiteral("出力するフォルダを選択する"), *path);
  if (chosen.isEmpty()) return 0;
  *path = chosen;
  return 1;
}

bool MainWindow::IsChecked(int id) const {
  return static_cast<QRadioButton*>(Control(id))->isChecked();
}

// ---- Display calls from the dispatcher thread ----

void MainWindow::ShowCurrentFile(const std::filesystem::path& input) {
  const QString text = PathText(input);
  QMetaObject::invokeMethod(
      this, [this, text] { static_cast<QLabel*>(Control(1041))->setText(text); },
      Qt::QueuedConnection);
}

void MainWindow::ShowFileProgress(double fraction) {
  QMetaObject::invokeMethod(
      this, [this, fraction] { ShowProgress(1042, 1043, fraction); }, Qt::QueuedConnection);
}

void MainWindow::ShowJobProgress(double fraction) {
  QMetaObject::invokeMethod(
      this, [this, fraction] { ShowProgress(1044, 1045, fraction); }, Qt::QueuedConnection);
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
  closing_ = true;
  close();
}

// ---- Drops ----

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void MainWindow::dragMoveEvent(QDragMoveEvent* event) {
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* event) {
  if (!event->mimeData()->hasUrls()) return;
  QStringList paths;
  for (const QUrl& url : event->mimeData()->urls()) {
    if (url.isLocalFile()) paths << url.toLocalFile();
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

void MainWindow::HandleDrop(const QStringList& paths) {
  // A window whose message box is open takes no drop, as a disabled owner would not.
  if (manager_ != nullptr || openBoxes_ > 0) return;

  auto job = std::make_unique<ConversionJob>();
  job->display = this;
  job->postJobDone = [this](int32_t outcome) { Post(APPMSG_JOB_DONE, outcome); };

  std::string folder;
  const bool toFolder = IsChecked(1012);
  if (toFolder) {
    folder = QFile::encodeName(static_cast<QLineEdit*>(Control(1013))->text()).toStdString();
    folder += '/';
  }
  std::vector<std::filesystem::path> drop;
  drop.reserve(static_cast<size_t>(paths.size()));
  for (const QString& path : paths) drop.emplace_back(QFile::encodeName(path).toStdString());

  if (BuildConversionItems(&job->items, &drop, toFolder ? &folder : nullptr) == 0) return;
  if (job->items.count == 0) {
    ShowMessage(QStringLiteral("変換対象のアイテムがありません。"), QStringLiteral("警告"),
                QMessageBox::Information, false);
    return;
  }

  const int32_t skip = IsChecked(1016) ? 1 : 0;
  job->encodeOptions.bitRate = static_cast<QSlider*>(Control(1021))->value() * 8000;
  job->encodeOptions.codingSampleRate = static_cast<uint32_t>(ComboValue(BANDWIDTH_OPTIONS, 1025));
  job->encodeOptions.frameSize = static_cast<uint32_t>(ComboValue(FRAME_DURATION_OPTIONS, 1026));
  job->encodeOptions.complexity = static_cast<QSlider*>(Control(1022))->value();
  job->encodeOptions.skipExisting = skip;
  job->decodeOptions.outputFormat = ComboValue(OUTPUT_FORMAT_OPTIONS, 1031);
  job->decodeOptions.skipExisting = skip;
  Post(APPMSG_START_JOB, 0, std::move(job));
}

void MainWindow::HandleStartJob(std::unique_ptr<ConversionJob> job) {
  if (manager_ != nullptr) return;  // the job is released with the event
  EnableOptionControls(false);
  Control(1058)->setEnabled(true);
  manager_ = CreateConversionManager(job, &launcher_, WORKERS_AUTOMATIC);
  if (manager_ == nullptr) {
    ShowMessage(QStringLiteral("変換作業を開始することができませんでした。"),
                QStringLiteral("強制停止"), QMessageBox::Critical, false);
  }
}

void MainWindow::HandleAbort() {
  if (manager_ == nullptr) return;
  ConversionManager* const asked = manager_;
  PauseWorkers(asked);
  const int answer = ShowMessage(QStringLiteral("変換を中止します。よろしいですか？"),
                                 QStringLiteral("中止確認"), QMessageBox::Question, true);
  // The job may have ended while the question was open; its manager is gone then and
  // there is nothing left to stop.
  if (manager_ != asked) return;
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
  ConversionManager* const asked = manager_;
  PauseWorkers(asked);
  const int answer = ShowMessage(QStringLiteral("変換を中断して終了します。よろしいですか？"),
                                 QStringLiteral("終了確認"), QMessageBox::Question, true);
  if (manager_ != asked) {
    // The job ended while the question was open: a Yes still means leave.
    if (answer != QMessageBox::No) CloseWindow();
    return;
  }
  ResumeWorkers(asked);
  if (answer == QMessageBox::No) return;
  StopConversionManager(asked, true);  // posts APPMSG_JOB_DONE with -1
}

void MainWindow::HandleJobDone(int32_t outcome) {
  if (manager_ == nullptr && outcome != JOB_DONE_EXIT) {
    // A second end notice of a job already reported: a job that finished just as it was
    // aborted posts both. One report per job.
    return;
  }
  QString failureReport;
  if (manager_ != nullptr) {
    // The results are read before the manager releases the job.
    if (outcome == JOB_DONE_FINISHED) failureReport = FailureReport(ConversionManagerJob(manager_));
    DestroyConversionManager(manager_);
    manager_ = nullptr;
  }
  switch (outcome) {
    case JOB_DONE_FINISHED:
      // A job with a failed item says so; only a clean job gets the plain box.
      if (failureReport.isEmpty()) {
        ShowMessage(QStringLiteral("変換作業が完了しました。"), QStringLiteral("作業完了"),
                    QMessageBox::Information, false);
      } else {
        ShowMessage(failureReport, QStringLiteral("作業完了"), QMessageBox::Warning, false);
      }
      break;
    case JOB_DONE_ABORTED:
      ShowMessage(QStringLiteral("変換作業は中断されました。"), QStringLiteral("作業中断"),
                  QMessageBox::Warning, false);
      break;
    case JOB_DONE_EXIT:
      CloseWindow();
      return;
    default:
      break;
  }
  ResetProgressDisplay();
  EnableOptionControls(true);
  Control(1058)->setEnabled(false);
}

QString MainWindow::FailureReport(const ConversionJob* job) {
  if (job == nullptr) return QString();
  int converted = 0;
  int skipped = 0;
  std::vector<const ConversionItem*> failed;
  for (const ConversionItem& item : job->items.items) {
    if (item.result == RESULT_CONVERTED) {
      ++converted;
    } else if (item.result == RESULT_SKIPPED) {
      ++skipped;
    } else {
      failed.push_back(&item);
    }
  }
  if (failed.empty()) return QString();

  QString text = QStringLiteral("変換作業が完了しました。\n\n");
  text += QStringLiteral("変換 %1件、スキップ %2件、失敗 %3件\n\n")
              .arg(converted)
              .arg(skipped)
              .arg(static_cast<int>(failed.size()));
  text += QStringLiteral("失敗したファイル:");
  const size_t shown = std::min<size_t>(kReportedFailures, failed.size());
  for (size_t i = 0; i < shown; ++i) {
    text += QStringLiteral("\n%1: %2")
                .arg(PathText(failed[i]->inputPath.filename()),
                     QString::fromUtf8(ResultTextJapanese(failed[i]->result, failed[i]->kind)));
  }
  if (failed.size() > shown) {
    text += QStringLiteral("\n…ほか%1件").arg(static_cast<int>(failed.size() - shown));
  }
  return text;
}

int MainWindow::ShowMessage(const QString& text, const QString& caption, int icon, bool yesNo) {
  QMessageBox box(static_cast<QMessageBox::Icon>(icon), caption, text,
                  yesNo ? (QMessageBox::Yes | QMessageBox::No) : QMessageBox::Ok, this);
  box.setWindowModality(Qt::WindowModal);
  ++openBoxes_;
  const int answer = box.exec();
  --openBoxes_;
  return answer;
}

}  // namespace tonmerle
