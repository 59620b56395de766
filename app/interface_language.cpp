/*
 * Chooses between Chinese and English, from an exact name or from the locale's list, and loads the
 * matching translation files into the running application. The application object must exist
 * before the folder is worked out or a translator is installed.
 */
#include "app/interface_language.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QLocale>

namespace relay {

std::optional<Language> languageNamed(const QString &name)
{
    if (name == QLatin1String("zh"))
        return Language::Chinese;
    if (name == QLatin1String("en"))
        return Language::English;
    return std::nullopt;
}

Language languageFor(const QStringList &uiLanguages)
{
    bool namedAny = false;
    for (const QString &name : uiLanguages) {
        // A name Qt cannot read becomes the C locale, which does not count as a named language. So
        // fr-FR alone gives English, and C alone gives Chinese.
        const QLocale::Language language = QLocale(name).language();
        if (language == QLocale::Chinese)
            return Language::Chinese;
        if (language == QLocale::English)
            return Language::English;
        namedAny = namedAny || (language != QLocale::C && language != QLocale::AnyLanguage);
    }
    return namedAny ? Language::English : Language::Chinese;
}

QString translationsFolder()
{
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/relay-console/translations"));
}

InterfaceTexts::InterfaceTexts(Language language, const QString &folder)
{
    // Only the English file decides m_complete; if Qt's own Chinese file is missing, the program's
    // texts are still whole.
    if (language == Language::English)
        m_complete = install(m_program, QStringLiteral("relay-console_en"), folder);
    else
        install(m_qt, QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath));
}

InterfaceTexts::~InterfaceTexts()
{
    // Removing a translator that was not installed does nothing, so both can go unconditionally.
    QCoreApplication::removeTranslator(&m_program);
    QCoreApplication::removeTranslator(&m_qt);
}

bool InterfaceTexts::install(QTranslator &translator, const QString &name, const QString &folder)
{
    return translator.load(name, folder) && QCoreApplication::installTranslator(&translator);
}

} // namespace relay
