#include "app/option_tables.h"

#include <array>

namespace tonmerle {

namespace {

// The window's rows of a list option: the choices' labels and values, then the end row.
template <size_t N>
constexpr std::array<OptionEntry, N + 1> WindowRows(const OptionChoice (&choices)[N]) {
  std::array<OptionEntry, N + 1> rows{};
  for (size_t i = 0; i < N; ++i) rows[i] = {choices[i].label, choices[i].value};
  rows[N] = {nullptr, 0};
  return rows;
}

constexpr auto kBandwidthRows = WindowRows(kBandwidthChoices);
constexpr auto kFrameRows = WindowRows(kFrameChoices);
constexpr auto kFormatRows = WindowRows(kFormatChoices);

constexpr WindowOption kWindowOptions[] = {
    {FindOption("bitrate"), CONTROL_BIT_RATE, nullptr},
    {FindOption("complexity"), CONTROL_COMPLEXITY, nullptr},
    {FindOption("bandwidth"), CONTROL_BANDWIDTH, kBandwidthRows.data()},
    {FindOption("frame"), CONTROL_FRAME_DURATION, kFrameRows.data()},
    {FindOption("format"), CONTROL_OUTPUT_FORMAT, kFormatRows.data()},
};

}  // namespace

const OptionEntry* const BANDWIDTH_OPTIONS = kBandwidthRows.data();
const OptionEntry* const FRAME_DURATION_OPTIONS = kFrameRows.data();
const OptionEntry* const OUTPUT_FORMAT_OPTIONS = kFormatRows.data();
const std::span<const WindowOption> WINDOW_OPTIONS = kWindowOptions;

const int DESTINATION_RADIOS[] = {CONTROL_SAME_FOLDER, CONTROL_CHOSEN_FOLDER, 0};
const int OVERWRITE_RADIOS[] = {CONTROL_OVERWRITE, CONTROL_SKIP, 0};
const int OPTION_CONTROLS[] = {
    CONTROL_SAME_FOLDER,   CONTROL_CHOSEN_FOLDER,
    CONTROL_OVERWRITE,     CONTROL_SKIP,
    CONTROL_BIT_RATE,      CONTROL_COMPLEXITY,
    CONTROL_BANDWIDTH,     CONTROL_FRAME_DURATION,
    CONTROL_OUTPUT_FORMAT, 0,
};

QString BitRateLabel(int position) {
  return QString::asprintf("%3dkbps", position * FindOption("bitrate")->windowStep);
}

QString ComplexityLabel(int position) {
  QString label = QString::asprintf("%2d", position);
  // The ends of the trackbar's range: the fastest and the best quality.
  const OptionSpec& complexity = *FindOption("complexity");
  if (position == complexity.windowMinimum) label += QStringLiteral("(最高速)");
  if (position == complexity.windowMaximum) label += QStringLiteral("(最高音質)");
  return label;
}

QString PercentLabel(double fraction) { return QString::asprintf("%3.0f%%", fraction * 100.0); }

}  // namespace tonmerle
