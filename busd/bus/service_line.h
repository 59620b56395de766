#pragma once

#include "busd/bus/bus_line.h"
#include "busd/config/busd_config.h"

namespace relay::busd {

// The line as the service runs it: opened from the configuration, reopened with back-off when
// it goes away, and taking the settings of a reload.
class ServiceLine : public BusLine
{
    Q_OBJECT
public:
    using BusLine::BusLine;
    // Opens in the background; lineUp follows once it is open.
    virtual void start(const BusdConfig &config) = 0;
    virtual void adopt(const BusdConfig &config) = 0;
    virtual void stop() = 0;
};

} // namespace relay::busd
