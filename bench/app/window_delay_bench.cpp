// Window benchmark: how late the window's event loop answers while a large drop is
// collected and converted.
//
//   window_delay_bench [count] [milliseconds] [folder]
//       (default 2000 files of 500 ms, 48 kHz mono 16-bit, in a fresh temporary folder)
//
// Makes the files, shows the real window (offscreen unless QT_QPA_PLATFORM says
// otherwise), drops the folder on it and answers the report at the end. A timer asks to
// fire every 10 ms the whole time; each firing's lateness (the time since the last one,
// less 10 ms) is one sample. Printed: the samples' 50th and 99th percentiles and maximum
// while idle (a second before the drop), while the files are collected (from the drop
// until the job runs) and over the whole job (from the drop to the report), with the
// wall time of each. Target: 99th percentile and maximum of the whole job <= 50 ms on a
// machine whose cores all convert. Build Release to measure.
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/main_window.h"

namespace {

namespace fs = std::filesystem;

void PutLe(std::string* out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A 48 kHz mono 16-bit WAV file with a quiet tone.
bool WriteTone(const fs::path& path, uint32_t frames) {
  std::string data;
  data.reserve(44 + 2 * frames);
  data += "RIFF";
  PutLe(&data, 36 + 2 * frames, 4);
  data += "WAVEfmt ";
  PutLe(&data, 16, 4);
  PutLe(&data, 1, 2);
  PutLe(&data, 1, 2);
  PutLe(&data, 48000, 4);
  PutLe(&data, 96000, 4);
  PutLe(&data, 2, 2);
  PutLe(&data, 16, 2);
  data += "data";
  PutLe(&data, 2 * frames, 4);
  for (uint32_t i = 0; i < frames; ++i) {
    const double value = 8000.0 * std::sin(2.0 * 3.14159265358979 * 440.0 * i / 48000.0);
    PutLe(&data, static_cast<uint32_t>(static_cast<int32_t>(value)) & 0xFFFF, 2);
  }
  std::ofstream file(path, std::ios::binary);
  file.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(file);
}

struct Phase {
  const char* name;
  std::vector<double> lateness;  // milliseconds
  double seconds = 0.0;
};

double Percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0.0;
  std::sort(samples.begin(), samples.end());
  const size_t at = static_cast<size_t>(std::ceil(fraction * samples.size())) - 1;
  return samples[std::min(at, samples.size() - 1)];
}

void Print(const Phase& phase) {
  const double max = phase.lateness.empty()
                         ? 0.0
                         : *std::max_element(phase.lateness.begin(), phase.lateness.end());
  std::printf("%-11s %7.2f s  %6zu samples  p50 %6.2f ms  p99 %7.2f ms  max %7.2f ms\n", phase.name,
              phase.seconds, phase.lateness.size(), Percentile(phase.lateness, 0.5),
              Percentile(phase.lateness, 0.99), max);
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int milliseconds = argc > 2 ? std::atoi(argv[2]) : 500;
  fs::path folder = argc > 3 ? fs::path(argv[3])
                             : fs::temp_directory_path() /
                                   ("tonmerle-window-bench-" + std::to_string(::getpid()));
  const bool ownFolder = argc <= 3;
  fs::create_directories(folder / "drop");
  const uint32_t frames = static_cast<uint32_t>(48 * milliseconds);
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "tone%05d.wav", i);
    if (!WriteTone(folder / "drop" / name, frames)) {
      std::fprintf(stderr, "cannot write %s\n", name);
      return 1;
    }
  }
  std::printf("%d files of %d ms in %s\n", count, milliseconds, folder.c_str());

  tonmerle::MainWindow window;
  window.show();

  Phase idle{"idle", {}, 0.0};
  Phase collecting{"collecting", {}, 0.0};
  Phase job{"whole job", {}, 0.0};
  enum Stage { IDLE, COLLECTING, RUNNING, DONE } stage = IDLE;

  QElapsedTimer clock;
  clock.start();
  QElapsedTimer stageClock;
  stageClock.start();
  qint64 last = clock.nsecsElapsed();
  bool reported = false;

  QTimer ticker;
  ticker.setTimerType(Qt::PreciseTimer);
  ticker.setInterval(10);
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    const double late = std::max(0.0, (now - last) / 1e6 - 10.0);
    last = now;
    switch (stage) {
      case IDLE:
        idle.lateness.push_back(late);
        if (stageClock.elapsed() >= 1000) {
          idle.seconds = stageClock.nsecsElapsed() / 1e9;
          stage = COLLECTING;
          stageClock.restart();
          window.DropFiles({QString::fromStdString((folder / "drop").string())});
        }
        break;
      case COLLECTING:
        collecting.lateness.push_back(late);
        job.lateness.push_back(late);
        if (window.JobRunning()) {
          collecting.seconds = stageClock.nsecsElapsed() / 1e9;
          stage = RUNNING;
        }
        break;
      case RUNNING:
        job.lateness.push_back(late);
        if (reported) {
          job.seconds = stageClock.nsecsElapsed() / 1e9;
          stage = DONE;
          QTimer::singleShot(0, &application, &QApplication::quit);
        }
        break;
      case DONE:
        break;
    }
  });
  ticker.start();

  // Answers the report at the end of the job (and any other box) with its default.
  QTimer answerer;
  answerer.setInterval(20);
  QObject::connect(&answerer, &QTimer::timeout, [&] {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(widget);
      if (box == nullptr || !box->isVisible()) continue;
      if (stage == RUNNING || stage == COLLECTING) reported = true;
      std::printf("report: %s\n", box->text().toStdString().c_str());
      box->accept();
    }
  });
  answerer.start();

  application.exec();
  Print(idle);
  Print(collecting);
  Print(job);
  if (ownFolder) fs::remove_all(folder);
  return 0;
}
