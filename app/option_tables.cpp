#include "app/option_tables.h"

namespace tonmerle {

const OptionEntry BANDWIDTH_OPTIONS[] = {
    {"FullBand (48kHz)", 48000},   {"SuperWideBand (24kHz)", 24000}, {"WideBand (16kHz)", 16000},
    {"MediumBand (12kHz)", 12000}, {"NarrowBand (8KHz)", 8000},      {nullptr, 0},
};

const OptionEntry FRAME_DURATION_OPTIONS[] = {
    {"2.5ms", 120}, {"5ms", 240},   {"10ms", 480}, {"20ms", 960},
    {"40ms", 1920}, {"60ms", 2880}, {nullptr, 0},
};

const OptionEntry OUTPUT_FORMAT_OPTIONS[] = {
    {"8bit整数", 1},      {"16bit整数", 2},     {"24bit整数", 3}, {"32bit整数", 4},
    {"32bit浮動小数", 5}, {"64bit浮動小数", 6}, {nullptr, 0},
};

const int DESTINATION_RADIOS[] = {CONTROL_SAME_FOLDER, CONTROL_CHOSEN_FOLDER, 0};
const int OVERWRITE_RADIOS[] = {CONTROL_OVERWRITE, CONTROL_SKIP, 0};
const int OPTION_CONTROLS[] = {
    CONTROL_SAME_FOLDER,   CONTROL_CHOSEN_FOLDER,
    CONTROL_OVERWRITE,     CONTROL_SKIP,
    CONTROL_BIT_RATE,      CONTROL_COMPLEXITY,
    CONTROL_BANDWIDTH,     CONTROL_FRAME_DURATION,
    CONTROL_OUTPUT_FORMAT, 0,
};

QString BitRateLabel(int position) { return QString::asprintf("%3dkbps", position * 8); }

QString ComplexityLabel(int position) {
  QString label = QString::asprintf("%2d", position);
  if (position == 1) label += QStringLiteral("(最高速)");
  if (position == 10) label += QStringLiteral("(最高音質)");
  return label;
}

QString PercentLabel(double fraction) { return QString::asprintf("%3.0f%%", fraction * 100.0); }

}  // namespace tonmerle
