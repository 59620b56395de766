// The program goes by one name: the window's title, the menu's entry and the software centre's
// listing, in each language; and the window names the desktop entry that launches it, so that a
// dock ties the two.
#include "app/interface_language.h"
#include "app/program_names.h"
#include "ui/frm_main.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QtTest>

using relay::Language;

Q_DECLARE_METATYPE(Language)

namespace {

QString readText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.read(1 << 20));
}

// The value of KEY in a desktop entry's text; empty when it has none.
QString desktopValue(const QString &entry, const QString &key)
{
    const QRegularExpression line(QStringLiteral("^%1=(.*)$").arg(QRegularExpression::escape(key)),
                                  QRegularExpression::MultilineOption);
    return line.match(entry).captured(1);
}

QString metainfoName(const QString &metainfo, const QString &language)
{
    const QString attribute = language.isEmpty() ? QString() : QStringLiteral(" xml:lang=\"%1\"").arg(language);
    const QRegularExpression name(QStringLiteral("<name%1>([^<]*)</name>").arg(QRegularExpression::escape(attribute)));
    return name.match(metainfo).captured(1);
}

} // namespace

class TestProgramNames : public QObject
{
    Q_OBJECT

private slots:
    void oneNameInWindowMenuAndMetainfo_data()
    {
        QTest::addColumn<Language>("language");
        QTest::addColumn<QString>("desktopKey");
        QTest::addColumn<QString>("metainfoLanguage");
        QTest::newRow("Chinese") << Language::Chinese << QStringLiteral("Name[zh_CN]") << QStringLiteral("zh-CN");
        QTest::newRow("English") << Language::English << QStringLiteral("Name") << QString();
    }
    void oneNameInWindowMenuAndMetainfo()
    {
        QFETCH(Language, language);
        QFETCH(QString, desktopKey);
        QFETCH(QString, metainfoLanguage);
        const relay::InterfaceTexts texts(language);
        QVERIFY(texts.complete());
        const QString title = relay::frmMain::programTitle();
        QVERIFY(!title.isEmpty());
        QCOMPARE(desktopValue(readText(QStringLiteral(RELAY_DESKTOP_ENTRY)), desktopKey), title);
        QCOMPARE(metainfoName(readText(QStringLiteral(RELAY_METAINFO)), metainfoLanguage), title);
    }

    void windowNamesItsDesktopEntry()
    {
        relay::setProgramNames();
        const QFileInfo entry(QStringLiteral(RELAY_DESKTOP_ENTRY));
        QVERIFY(entry.isFile());
        QCOMPARE(QGuiApplication::desktopFileName() + QStringLiteral(".desktop"), entry.fileName());
        // X11 docks go by WM_CLASS, whose class Qt takes from the application name.
        QCOMPARE(desktopValue(readText(entry.filePath()), QStringLiteral("StartupWMClass")),
                 QCoreApplication::applicationName());
    }
};

QTEST_MAIN(TestProgramNames)
#include "tst_program_names.moc"
