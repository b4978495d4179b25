// Answers the window's modal dialogs from the test: polls for a visible QMessageBox (or
// folder dialog), records what it says and presses the button the test queued.
#pragma once

#include <QApplication>
#include <QFileDialog>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <deque>
#include <functional>

namespace tonmerle::test {

struct SeenBox {
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QStringList buttons;  // the texts of its buttons
  QString informative;  // the lines below the headline
  QString detail;       // the list that scrolls (or the details), one entry a line
};

class BoxAnswerer {
 public:
  BoxAnswerer() {
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
    timer_.start();
  }

  // The answer to the next message box; boxes without a queued answer get Ok (or No).
  void Queue(QMessageBox::StandardButton answer) { answers_.push_back(answer); }
  // Called when a box is found, before it is answered (the window's state at that time).
  std::function<void(const SeenBox&)> onBox;
  // Called for a folder dialog; it is rejected afterwards.
  std::function<void(QFileDialog*)> onFolderDialog;

  QList<SeenBox> seen;

 private:
  void Poll() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (!widget->isVisible()) continue;
      if (auto* box = qobject_cast<QMessageBox*>(widget)) {
        Answer(box);
        return;
      }
      if (auto* dialog = qobject_cast<QFileDialog*>(widget)) {
        if (onFolderDialog) onFolderDialog(dialog);
        dialog->reject();
        return;
      }
    }
  }

  void Answer(QMessageBox* box) {
    SeenBox record{box->windowTitle(),     box->text(),        box->icon(), {},
                   box->informativeText(), box->detailedText()};
    for (QAbstractButton* button : box->buttons()) record.buttons << button->text();
    if (auto* list = box->findChild<QListView*>(QStringLiteral("report-list"))) {
      QStringList lines;
      for (int row = 0; row < list->model()->rowCount(); ++row) {
        lines << list->model()->index(row, 0).data().toString();
      }
      record.detail = lines.join(QLatin1Char('\n'));
    }
    seen << record;
    if (onBox) onBox(record);
    QMessageBox::StandardButton answer = QMessageBox::Ok;
    if (!answers_.empty()) {
      answer = answers_.front();
      answers_.pop_front();
    }
    QAbstractButton* button = box->button(answer);
    if (button == nullptr) button = box->button(QMessageBox::No);
    if (button == nullptr) button = box->buttons().value(0);
    button->click();
  }

  QTimer timer_;
  std::deque<QMessageBox::StandardButton> answers_;
};

}  // namespace tonmerle::test
