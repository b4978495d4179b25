/*
 * Loads Qt's Japanese texts into the caller's translator, which must outlive its use, since Qt
 * keeps only the pointer.
 */
#include "app/qt_translation.h"

#include <QCoreApplication>
#include <QLibraryInfo>

namespace tonmerle {

bool InstallQtJapaneseTranslation(QTranslator* translator) {
  if (!translator->load(QStringLiteral("qtbase_ja"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    return false;
  }
  return QCoreApplication::installTranslator(translator);
}

}  // namespace tonmerle
