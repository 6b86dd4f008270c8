#include "app/translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace {

// Words of Qt's own file dialog that its Russian translation lacks.
class MissingWords : public QTranslator {
public:
    using QTranslator::QTranslator;
    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* source, const char* = nullptr, int = -1) const override
    {
        const QString where = QString::fromLatin1(context);
        if (where != "QAbstractFileIconProvider" && where != "QFileSystemModel" && where != "QFileIconProvider") return {};
        const QString word = QString::fromLatin1(source);
        if (word == "Folder") return "Папка";
        if (word == "Drive") return "Диск";
        if (word == "File") return "Файл";
        if (word == "%1 File") return "Файл %1";
        if (word == "Shortcut") return "Ярлык";
        return {};
    }
};

}  // namespace

bool installRussianTranslations(QCoreApplication& application)
{
    // Asked after the translation below, which wins where it has the word.
    QCoreApplication::installTranslator(new MissingWords(&application));
    // Month and day names, and the calendar's first day, are Russian too.
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    auto* translator = new QTranslator(&application);
    if (!translator->load(QLocale(QLocale::Russian, QLocale::Russia), "qtbase", "_",
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}
