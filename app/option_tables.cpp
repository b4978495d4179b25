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

const int DESTINATION_RADIOS[] = {1011, 1012, 0};
const int OVERWRITE_RADIOS[] = {1015, 1016, 0};
const int OPTION_CONTROLS[] = {1011, 1012, 1015, 1016, 1021, 1022, 1025, 1026, 1031, 0};

QString BitRateLabel(int position) { return QString::asprintf("%3dkbps", position * 8); }

QString ComplexityLabel(int position) {
  QString label = QString::asprintf("%2d", position);
  if (position == 1) label += QStringLiteral("(最高速)");
  if (position == 10) label += QStringLiteral("(最高音質)");
  return label;
}

QString PercentLabel(double fraction) { return QString::asprintf("%3.0f%%", fraction * 100.0); }

}  // namespace tonmerle
