#pragma once

#include <QString>
#include <QStringList>
#include <QTranslator>

#include <optional>

namespace relay {

// The window's texts are written in Chinese; English comes from a translation.
enum class Language { Chinese, English };

// The language --lang names: "zh" or "en".
std::optional<Language> languageNamed(const QString &name);

// The language for the user's preferred languages, most wanted first, as
// QLocale::system().uiLanguages() gives them: the first that is Chinese or English; English
// when the user names only languages the console does not have; Chinese when no language is
// named at all (the C or POSIX locale, or names Qt does not know).
Language languageFor(const QStringList &uiLanguages);

// Where the program's .qm files are: share/relay-console/translations beside the program's
// bin folder, in the build tree as in the installed one.
QString translationsFolder();

// The program's texts and Qt's own (box buttons, context menus) in one language, installed in
// the application for as long as this lives. Without a translation the Chinese texts show.
class InterfaceTexts
{
public:
    explicit InterfaceTexts(Language language, const QString &folder = translationsFolder());
    ~InterfaceTexts();
    InterfaceTexts(const InterfaceTexts &) = delete;
    InterfaceTexts &operator=(const InterfaceTexts &) = delete;

    // False when the language needs a translation of the program's texts and none was found.
    bool complete() const { return m_complete; }

private:
    bool install(QTranslator &translator, const QString &name, const QString &folder);

    QTranslator m_program;
    QTranslator m_qt;
    bool m_complete = true;
};

} // namespace relay
