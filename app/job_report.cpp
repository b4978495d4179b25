#include "app/job_report.h"

#include <QFile>

#include "app/desktop_notifier.h"
#include "engine/job_builder.h"
#include "engine/result_text.h"
#include "engine/shown_name.h"
#include "engine/tally.h"

namespace tonmerle {
namespace {

struct Entry {
  QString name;
  QString reason;
};

QString NameOf(const std::vector<std::filesystem::path>& dropped,
               const std::filesystem::path& path) {
  return QFile::decodeName(QByteArray::fromStdString(ShownName(NameInRequest(dropped, path))));
}

// The paths left out for a reason worth naming, in the order the job left them out.
std::vector<Entry> ListedLeftOut(const ConversionItemList& items,
                                 const std::vector<std::filesystem::path>& dropped) {
  std::vector<Entry> entries;
  for (const LeftOutPath& path : items.leftOut) {
    if (IsOtherKind(path.reason)) continue;
    entries.push_back(
        {NameOf(dropped, path.path), QString::fromStdString(LeftOutReasonJapanese(path))});
  }
  return entries;
}

// "heading:" and the first entries, "…ほかN件" for the rest; nothing for an empty list.
QString Section(const QString& heading, const std::vector<Entry>& entries, bool whole) {
  if (entries.empty()) return QString();
  QString text = heading;
  const size_t shown = whole ? entries.size() : std::min<size_t>(kReportedEntries, entries.size());
  for (size_t i = 0; i < shown; ++i) {
    text += QStringLiteral("\n%1: %2").arg(entries[i].name, entries[i].reason);
  }
  if (entries.size() > shown) {
    text += QStringLiteral("\n…ほか%1件").arg(static_cast<qulonglong>(entries.size() - shown));
  }
  return text;
}

// "除外 N件、対象外 N件" with the parts that are not 0; empty when both are.
QString LeftOutCounts(size_t listed, uint32_t otherFiles) {
  QStringList parts;
  if (listed != 0) {
    parts << QStringLiteral("除外したファイル %1件").arg(static_cast<qulonglong>(listed));
  }
  if (otherFiles != 0) parts << QStringLiteral("対象外のファイル %1件").arg(otherFiles);
  return parts.join(QStringLiteral("、"));
}

// The counts, then each list cut short, and the lists whole in the details when one was.
void FillLists(JobReport* report, QStringList counts, const std::vector<Entry>& failed,
               const std::vector<Entry>& leftOut, const std::vector<Entry>& notes = {}) {
  const QString failedHeading = QStringLiteral("失敗したファイル:");
  const QString leftOutHeading = QStringLiteral("除外したファイル:");
  const QString notesHeading = QStringLiteral("変換時の注記:");
  counts.removeAll(QString());
  QStringList shown = {counts.join('\n')};
  QStringList whole;
  for (const auto& [heading, entries] :
       {std::pair{failedHeading, &failed}, std::pair{leftOutHeading, &leftOut},
        std::pair{notesHeading, &notes}}) {
    if (entries->empty()) continue;
    shown << Section(heading, *entries, false);
    whole << Section(heading, *entries, true);
  }
  shown.removeAll(QString());
  report->informative = shown.join(QStringLiteral("\n\n"));
  if (failed.size() > kReportedEntries || leftOut.size() > kReportedEntries ||
      notes.size() > kReportedEntries) {
    report->detail = whole.join(QStringLiteral("\n\n"));
  }
}

}  // namespace

uint32_t OtherFileCount(const ConversionItemList& items, uint32_t passedOver) {
  uint32_t count = passedOver;
  for (const LeftOutPath& path : items.leftOut) {
    if (IsOtherKind(path.reason)) ++count;
  }
  return count;
}

JobReport FinishedJobReport(const ConversionJob& job,
                            const std::vector<std::filesystem::path>& dropped,
                            uint32_t otherFiles) {
  const JobTally tally = TallyJob(&job);
  std::vector<Entry> failed;
  for (const ConversionItem& item : job.items.items) {
    if (item.result == RESULT_CONVERTED || item.result == RESULT_SKIPPED) continue;
    failed.push_back({NameOf(dropped, item.inputPath), QString::fromStdString(FailureTextJapanese(
                                                           item.result, item.kind, item.detail))});
  }
  // What converted items left out of their tags (and the like), one entry per note.
  std::vector<Entry> notes;
  for (const ConversionItem& item : job.items.items) {
    if (item.result != RESULT_CONVERTED) continue;
    for (const std::string& note : item.facts.notes) {
      notes.push_back({NameOf(dropped, item.inputPath),
                       QString::fromStdString(ShownName(NoteTextJapanese(note)))});
    }
  }
  const std::vector<Entry> leftOut = ListedLeftOut(job.items, dropped);
  const bool allSkipped = job.items.count != 0 && tally.skipped == job.items.count;

  JobReport report;
  report.text =
      allSkipped
          ? QStringLiteral("出力ファイルが既に存在するため、すべてのファイルをスキップしました。")
          : QStringLiteral("変換作業が完了しました。");
  if (!allSkipped && failed.empty() && leftOut.empty() && otherFiles == 0 && notes.empty()) {
    return report;
  }
  if (!failed.empty() || !leftOut.empty()) report.icon = QMessageBox::Warning;
  FillLists(&report, {JobCountsText(tally), LeftOutCounts(leftOut.size(), otherFiles)}, failed,
            leftOut, notes);
  return report;
}

JobReport NothingToConvertReport(const ConversionItemList& items,
                                 const std::vector<std::filesystem::path>& dropped,
                                 uint32_t otherFiles) {
  const std::vector<Entry> leftOut = ListedLeftOut(items, dropped);
  JobReport report;
  report.text = QStringLiteral("変換対象のアイテムがありません。");
  FillLists(&report, {LeftOutCounts(leftOut.size(), otherFiles)}, {}, leftOut);
  return report;
}

}  // namespace tonmerle
