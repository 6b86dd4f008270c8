#pragma once

#include <QFile>
#include <QString>
#include <string>

// A local path as the file system takes it.
inline std::string localPath(const QString& path) { return QFile::encodeName(path).toStdString(); }

// Everything before the last '/', without a trailing '/' unless it is the root.
inline QString folderOf(const QString& path)
{
    const int slash = path.lastIndexOf('/');
    if (slash < 0) return QString();
    return slash == 0 ? QStringLiteral("/") : path.left(slash);
}

// Everything after the last '/'.
inline QString nameOf(const QString& path) { return path.mid(path.lastIndexOf('/') + 1); }
