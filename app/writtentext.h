// What the window says when it has written a file.
#pragma once

#include <QString>

// "Записано: FILE, 1.2 КиБ" (the size as the file now stands).
QString writtenText(const QString& path);
