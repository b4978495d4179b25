/*
 * Measures a font into base units and scales dialog-unit rectangles to pixels with them, through
 * one shared rounding division.
 */
#include "app/dialog_layout.h"

#include <QFontMetrics>
#include <QStringList>
#include <cstdlib>

namespace tonmerle {

QFont DialogFont() {
  QFont font;
  font.setFamilies({QStringLiteral("ＭＳ ゴシック"), QStringLiteral("MS Gothic"),
                    QStringLiteral("IPAGothic"), QStringLiteral("IPAexGothic"),
                    QStringLiteral("Noto Sans Mono CJK JP"), QStringLiteral("Noto Sans CJK JP"),
                    QStringLiteral("VL Gothic"), QStringLiteral("TakaoGothic")});
  font.setPointSize(9);
  font.setWeight(QFont::Normal);
  font.setItalic(false);
  return font;
}

DialogBaseUnits BaseUnitsForFont(const QFont& font) {
  const QFontMetrics metrics(font);
  const int width = metrics.horizontalAdvance(
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  DialogBaseUnits units;
  // A 390 pixel alphabet averages 7.5: 390 / 26 is 15, and (15 + 1) / 2 gives 8, where dividing by
  // 52 would cut it to 7.
  units.x = (width / 26 + 1) / 2;
  units.y = metrics.height();
  return units;
}

int MulDivRound(int value, int numerator, int denominator) {
  // Widened first, since the product of two ints can overflow an int. The denominator must not be
  // 0.
  const long long product = static_cast<long long>(value) * numerator;
  const long long half = std::llabs(denominator) / 2;
  // Rounds the magnitude, then restores the sign: -5 * 2 / 4 becomes -((10 + 2) / 4) = -3.
  const long long rounded = (product >= 0) == (denominator > 0)
                                ? (std::llabs(product) + half) / std::llabs(denominator)
                                : -((std::llabs(product) + half) / std::llabs(denominator));
  return static_cast<int>(rounded);
}

QRect DialogRectToPixels(const DialogBaseUnits& units, int x, int y, int width, int height) {
  return QRect(MulDivRound(x, units.x, 4), MulDivRound(y, units.y, 8),
               MulDivRound(width, units.x, 4), MulDivRound(height, units.y, 8));
}

}  // namespace tonmerle
