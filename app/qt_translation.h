// Qt's own Japanese texts (the "はい"/"いいえ" of the message boxes, the folder dialog):
// the window is Japanese whatever the desktop's language.
#pragma once

#include <QTranslator>

namespace tonmerle {

// Loads qtbase_ja from Qt's translations folder into `translator` and installs it in the
// running application. False (and nothing installed) when the file is missing.
bool InstallQtJapaneseTranslation(QTranslator* translator);

}  // namespace tonmerle
