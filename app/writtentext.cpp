/*
 * Builds the message shown after writing a file, with its size on disk.
 */
#include "app/writtentext.h"

#include "core/transfermeter.h"

#include <QFileInfo>

QString writtenText(const QString& path)
{
    // The size is read at call time, so call this after the write ends.
    return "Записано: " + path + ", " + QString::fromStdString(kv::sizeText(QFileInfo(path).size()));
}
