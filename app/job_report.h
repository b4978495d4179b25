// What the window says about a drop once its job has ended, or once its files were
// collected and none could be converted: a headline, the counts and the files it could
// not convert or left out, each with its reason as the command line gives it (in
// Japanese), and the notes of converted files (what their tags lost on the way), named by
// its place below what was dropped. Files of other kinds are only counted.
#pragma once

#include <QMessageBox>
#include <QString>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "engine/job.h"

namespace tonmerle {

// How many entries of each list the box shows itself; a longer list is given whole in
// a list that scrolls below (the list view named kReportListName).
constexpr int kReportedEntries = 10;
inline constexpr char kReportListName[] = "report-list";

struct JobReport {
  QString text;         // the headline
  QString informative;  // counts and the first entries of each list; empty for a clean job
  QString detail;       // every entry of the lists when one was cut short; else empty
  QMessageBox::Icon icon = QMessageBox::Information;
};

// A job that ran to its end. `dropped` are the paths of the drop, `otherFiles` the
// files of other kinds it met (in dropped folders and dropped on their own). A job whose
// items were all converted or skipped, that left nothing out and whose items carry no
// notes gets only the headline.
JobReport FinishedJobReport(const ConversionJob& job,
                            const std::vector<std::filesystem::path>& dropped, uint32_t otherFiles);

// A drop that gave no item: the headline of that warning and what was left out.
JobReport NothingToConvertReport(const ConversionItemList& items,
                                 const std::vector<std::filesystem::path>& dropped,
                                 uint32_t otherFiles);

// A job shown before it runs (the files the window was started with): `text` is the
// line on the outputs that exist already ("\n出力先にある2個のファイルは上書きされます。",
// or that they are skipped; empty when none exists), `informative` the counts of left-out
// files and the lists of those outputs (by their place below the output folder or the
// drop) and of the files left out with their reasons, `detail` the whole lists when one
// was cut short.
// `existing` are the indexes of the items whose outputs exist (ExistingOutputs).
JobReport PendingJobReport(const ConversionJob& job,
                           const std::vector<std::filesystem::path>& dropped, uint32_t otherFiles,
                           const std::vector<size_t>& existing,
                           const std::optional<std::filesystem::path>& outputFolder,
                           bool skipExisting);

// The indexes of the items whose output exists already; it looks at the disk.
std::vector<size_t> ExistingOutputs(const ConversionItemList& items);

// The files of other kinds among the left-out paths, with `passedOver` (those inside
// walked folders) added.
uint32_t OtherFileCount(const ConversionItemList& items, uint32_t passedOver);

}  // namespace tonmerle
