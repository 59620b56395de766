// Writes the window's icon for the desktop's icon theme:
//   relay-icon-export FOLDER SIZE...
// gives FOLDER/<size>x<size>/apps/relay-console.png for each size and
// FOLDER/scalable/apps/relay-console.svg, drawn by the code that draws the window icon.
#include "ui/status_lamp.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>

#include <cstdio>

namespace {

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

} // namespace

int main(int argc, char *argv[])
{
    const QGuiApplication app(argc, argv);
    const QStringList arguments = QGuiApplication::arguments();
    if (arguments.size() < 3) {
        std::fputs("usage: relay-icon-export FOLDER SIZE...\n", stderr);
        return 2;
    }
    const QDir folder(arguments[1]);
    for (const QString &sizeText : arguments.mid(2)) {
        const int size = sizeText.toInt();
        const QString path = folder.filePath(QStringLiteral("%1x%1/apps/relay-console.png").arg(size));
        QDir().mkpath(QFileInfo(path).absolutePath());
        if (size <= 0 || !relay::iconImage(size).save(path, "PNG")) {
            std::fprintf(stderr, "relay-icon-export: cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    if (!writeFile(folder.filePath(QStringLiteral("scalable/apps/relay-console.svg")), relay::iconSvg())) {
        std::fputs("relay-icon-export: cannot write the SVG icon\n", stderr);
        return 1;
    }
    return 0;
}
