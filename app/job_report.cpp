/*
 * Words the message boxes about a job from its item list: before it runs, after it has ended, or
 * when nothing could be converted. Each report gathers entries of a name and a reason, then hands
 * them with the counts to one shared formatter, which shortens long lists for the box and keeps
 * them whole as detail. The disk lookup for existing outputs is separate from the wording, so a
 * caller can run it on another thread and pass the indexes on.
 */
#include "app/job_report.h"

#include <QFile>
#include <initializer_list>
#include <system_error>
#include <utility>

#include "app/desktop_notifier.h"
#include "engine/job_builder.h"
#include "engine/note_text.h"
#include "engine/result_text.h"
#include "engine/shown_name.h"
#include "engine/tally.h"

namespace tonmerle {
namespace {

// One line of a list; with an empty reason the line is the name alone.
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
    // OtherFileCount counts these, so an entry here would report the same file twice.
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
  // The explicit size_t is needed because kReportedEntries is an int. With 12 entries the short
  // form shows 10 and then "…ほか2件".
  const size_t shown = whole ? entries.size() : std::min<size_t>(kReportedEntries, entries.size());
  for (size_t i = 0; i < shown; ++i) {
    // The two-argument arg() fills both places in one pass, so a "%2" inside a file name stays as
    // it is.
    text += entries[i].reason.isEmpty()
                ? QStringLiteral("\n%1").arg(entries[i].name)
                : QStringLiteral("\n%1: %2").arg(entries[i].name, entries[i].reason);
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

// The counts, then each list under its heading cut short, and the lists whole in the
// details when one was.
void FillSections(JobReport* report, QStringList counts,
                  std::initializer_list<std::pair<QString, const std::vector<Entry>*>> lists) {
  // A caller may pass an empty count line; left in, it would show as a blank line.
  counts.removeAll(QString());
  QStringList shown = {counts.join('\n')};
  QStringList whole;
  bool cut = false;
  for (const auto& [heading, entries] : lists) {
    if (entries->empty()) continue;
    shown << Section(heading, *entries, false);
    whole << Section(heading, *entries, true);
    // One list that is too long brings all non-empty lists into the detail. With 12 failed and 3
    // left-out files the box shows 10 and 3 entries, the detail 12 and 3.
    cut = cut || entries->size() > kReportedEntries;
  }
  // Without counts the first element is an empty string, which would put a gap above the first
  // heading.
  shown.removeAll(QString());
  report->informative = shown.join(QStringLiteral("\n\n"));
  if (cut) report->detail = whole.join(QStringLiteral("\n\n"));
}

// Fixes the order and headings of the lists. The formatter gets pointers to the caller's vectors,
// which only have to live through this call.
void FillLists(JobReport* report, QStringList counts, const std::vector<Entry>& failed,
               const std::vector<Entry>& leftOut, const std::vector<Entry>& notes = {}) {
  FillSections(report, std::move(counts),
               {{QStringLiteral("失敗したファイル:"), &failed},
                {QStringLiteral("除外したファイル:"), &leftOut},
                {QStringLiteral("変換時の注記:"), &notes}});
}

}  // namespace

// The result holds positions in this list, so items must not be reordered or removed before the
// indexes are used.
std::vector<size_t> ExistingOutputs(const ConversionItemList& items) {
  std::vector<size_t> existing;
  for (size_t i = 0; i < items.items.size(); ++i) {
    std::error_code error;
    // With the error code a failed lookup does not throw; the output then counts as not existing.
    if (std::filesystem::exists(items.items[i].outputPath, error)) existing.push_back(i);
  }
  return existing;
}

JobReport PendingJobReport(const ConversionJob& job,
                           const std::vector<std::filesystem::path>& dropped, uint32_t otherFiles,
                           const std::vector<size_t>& existingItems,
                           const std::optional<std::filesystem::path>& outputFolder,
                           bool skipExisting) {
  // Outputs are named by their place below the output folder, or as their inputs are,
  // with their own file names.
  std::vector<Entry> existing;
  for (const size_t index : existingItems) {
    // An index that does not fit this job is passed over rather than read out of bounds.
    if (index >= job.items.items.size()) continue;
    const ConversionItem& item = job.items.items[index];
    QString name;
    // With a chosen folder, that folder stands in for the drop as the base of the name. Otherwise
    // the output lies beside its input, so the input's name is taken and only its last part
    // replaced.
    if (outputFolder) {
      name = NameOf({*outputFolder}, item.outputPath);
    } else {
      name = QFile::decodeName(
          QByteArray::fromStdString(std::filesystem::path(NameInRequest(dropped, item.inputPath))
                                        .replace_filename(item.outputPath.filename())
                                        .string()));
    }
    existing.push_back({name, QString()});
  }
  const std::vector<Entry> leftOut = ListedLeftOut(job.items, dropped);
  JobReport report;
  report.icon = QMessageBox::Question;
  if (!existing.empty()) {
    // The leading line break is there because ConfirmJob puts its own headline directly before
    // this text.
    report.text = (skipExisting ? QStringLiteral("\n出力先にある%1個のファイルはスキップします。")
                                : QStringLiteral("\n出力先にある%1個のファイルは上書きされます。"))
                      .arg(static_cast<qulonglong>(existing.size()));
  }
  FillSections(&report, {LeftOutCounts(leftOut.size(), otherFiles)},
               {{skipExisting ? QStringLiteral("スキップするファイル:")
                              : QStringLiteral("上書きされるファイル:"),
                 &existing},
                {QStringLiteral("除外するファイル:"), &leftOut}});
  return report;
}

uint32_t OtherFileCount(const ConversionItemList& items, uint32_t passedOver) {
  // Starts from the files met inside walked folders: 4 passed over and 2 of another kind among the
  // left-out paths give 6.
  uint32_t count = passedOver;
  for (const LeftOutPath& path : items.leftOut) {
    if (IsOtherKind(path.reason)) ++count;
  }
  return count;
}

// Reads the results out of the job, so it must run before the manager holding the job is released.
// The report keeps its own texts and stays valid afterwards.
JobReport FinishedJobReport(const ConversionJob& job,
                            const std::vector<std::filesystem::path>& dropped,
                            uint32_t otherFiles) {
  const JobTally tally = TallyJob(&job);
  std::vector<Entry> failed;
  for (const ConversionItem& item : job.items.items) {
    // Whatever is neither converted nor skipped is listed as failed, stopped and unstarted items
    // too, which matches the sum JobCountsText shows.
    if (item.result == RESULT_CONVERTED || item.result == RESULT_SKIPPED) continue;
    failed.push_back({NameOf(dropped, item.inputPath), QString::fromStdString(FailureTextJapanese(
                                                           item.result, item.kind, item.detail))});
  }
  // What converted items left out of their tags (and the like), one entry per note.
  std::vector<Entry> notes;
  for (const ConversionItem& item : job.items.items) {
    if (item.result != RESULT_CONVERTED) continue;
    // An item with two notes gives two lines under the same name, so the limit on shown entries
    // counts notes, not files.
    for (const Note& note : item.facts.notes) {
      notes.push_back({NameOf(dropped, item.inputPath),
                       QString::fromStdString(ShownName(NoteTextJapanese(note)))});
    }
  }
  const std::vector<Entry> leftOut = ListedLeftOut(job.items, dropped);
  // Without the check for 0, a job with no items would compare 0 with 0 and claim that all its
  // files were skipped.
  const bool allSkipped = job.items.count != 0 && tally.skipped == job.items.count;

  JobReport report;
  report.text =
      allSkipped
          ? QStringLiteral("出力ファイルが既に存在するため、すべてのファイルをスキップしました。")
          : QStringLiteral("変換作業が完了しました。");
  // A job with 3 converted and 1 skipped file can end here with the headline alone. One that
  // skipped everything goes on, so that its counts are shown.
  if (!allSkipped && failed.empty() && leftOut.empty() && otherFiles == 0 && notes.empty()) {
    return report;
  }
  // Notes and files of other kinds alone leave the information icon.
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
  // Without items nothing can have failed, so that list is empty and its heading is left out.
  FillLists(&report, {LeftOutCounts(leftOut.size(), otherFiles)}, {}, leftOut);
  return report;
}

}  // namespace tonmerle
