#pragma once

#include <QString>

#include <cstdint>

namespace relay {

struct CommSetting {
    std::int16_t CommNum = 0;
    std::int16_t CommRate = 0;
};

QString commSetPath(const QString &folder);
CommSetting readCommSet(const QString &path);
bool writeCommSet(const QString &path, std::int16_t CommNum, std::int16_t CommRate);

} // namespace relay
