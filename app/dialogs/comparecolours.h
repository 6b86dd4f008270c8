// One colour for each side of a comparison, wherever it is shown: the PC's
// blue, the machine's red, a change amber (a strong tone for text, a light
// one behind lines).
#pragma once

#include <QColor>

namespace compareColours {
inline QColor onPcText() { return QColor(0, 96, 176); }
inline QColor onPcBackground() { return QColor(205, 225, 255); }
inline QColor onMachineText() { return QColor(176, 0, 0); }
inline QColor onMachineBackground() { return QColor(255, 205, 205); }
inline QColor changedText() { return QColor(176, 96, 0); }
inline QColor changedBackground() { return QColor(255, 236, 160); }
}  // namespace compareColours
