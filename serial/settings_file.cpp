#include "serial/settings_file.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <limits>

namespace relay {

namespace {

bool isLineEnd(char c) { return c == '\r' || c == '\n'; }

// Reads one field from the file and its terminator; a CR LF pair counts as one line end.
QByteArray readField(QFile &file)
{
    QByteArray field;
    char c = 0;
    while (file.getChar(&c) && c != ',' && !isLineEnd(c))
        field.append(c);
    if (c == '\r' && file.getChar(&c) && c != '\n')
        file.ungetChar(c);
    return field;
}

std::int16_t fieldValue(const QByteArray &field)
{
    qsizetype i = 0;
    while (i < field.size() && field[i] == ' ')
        ++i;
    if (i == field.size())
        return 0;
    int value = 0;
    for (; i < field.size(); ++i) {
        if (field[i] < '0' || field[i] > '9')
            return 0;
        value = value * 10 + (field[i] - '0');
        if (value > std::numeric_limits<std::int16_t>::max())
            return 0;
    }
    return std::int16_t(value);
}

} // namespace

QString commSetPath(const QString &programFolder)
{
    return QDir(programFolder).filePath(QStringLiteral("comm.set"));
}

CommSetting readCommSet(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    CommSetting setting;
    setting.CommNum = fieldValue(readField(file));
    setting.CommRate = fieldValue(readField(file));
    return setting;
}

bool writeCommSet(const QString &path, std::int16_t CommNum, std::int16_t CommRate)
{
    if (CommNum < 0 || CommRate < 0)
        return false;
    const QByteArray line = QByteArray::number(CommNum) + ',' + QByteArray::number(CommRate) + "\r\n";
    QSaveFile file(path);
    // Unbuffered, so that a short write (a full disk) shows in write()'s count: a buffered
    // QSaveFile reports it as success and commit() would put a truncated file in place.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return false;
    if (file.write(line) != line.size())
        file.cancelWriting();
    return file.commit();
}

} // namespace relay
