// Dialog geometry: the window's font and the conversion of dialog units (the units of the
// control table in main_window.cpp) into pixels. A dialog unit is a quarter of the font's
// average character width horizontally and an eighth of its height vertically, so the
// window keeps its proportions at any font size.
#pragma once

#include <QFont>
#include <QRect>

namespace tonmerle {

// The window's font: "ＭＳ ゴシック" 9 pt, weight 400, upright. The fallback families are
// named explicitly because the font matcher would otherwise settle on a Latin face and
// the Japanese texts would come from a different font than the metrics.
QFont DialogFont();

// Pixels per 4 horizontal and per 8 vertical dialog units.
struct DialogBaseUnits {
  int x = 0;  // the average character width
  int y = 0;  // the character height
};

// Average width = width of "A..Za..z" / 52, rounded to nearest as the dialog manager does
// ((width / 26 + 1) / 2); height = QFontMetrics::height().
DialogBaseUnits BaseUnitsForFont(const QFont& font);

// value * numerator / denominator rounded to nearest (halves away from zero).
int MulDivRound(int value, int numerator, int denominator);

// A rectangle given in dialog units, in pixels: each of x, y, width and height is scaled
// on its own.
QRect DialogRectToPixels(const DialogBaseUnits& units, int x, int y, int width, int height);

}  // namespace tonmerle
