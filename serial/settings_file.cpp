#include "serial/settings_file.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

namespace relay {

QString commSetPath(const QString &folder)
{
    return QDir(folder).filePath(QStringLiteral("comm.set"));
}

CommSetting readCommSet(const QString &path)
{
    QFile file(path);
    CommSetting setting;
    if (!file.open(QIODevice::ReadOnly))
        return setting;
    const QList<QByteArray> fields = file.readLine().trimmed().split(',');
    setting.CommNum = std::int16_t(fields.value(0).trimmed().toShort());
    setting.CommRate = std::int16_t(fields.value(1).trimmed().toShort());
    return setting;
}

bool writeCommSet(const QString &path, std::int16_t CommNum, std::int16_t CommRate)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(QByteArray::number(CommNum) + ',' + QByteArray::number(CommRate) + "\r\n");
    return file.commit();
}

} // namespace relay
