// The application's id: the name of its desktop entry, AppStream component and icons, the
// folder of its settings and the name of the socket of the running window.
#pragma once

namespace tonmerle {

inline constexpr char kAppId[] = "io.github.tonmerle.Tonmerle";

}  // namespace tonmerle
