/*
 * Loads the network library on first demand, looks up its factory function and hands out the lines
 * that function makes. The result, success or failure, is kept for the life of the process, so a
 * failed load is not tried again.
 */
#include "line/network_line.h"

#include "common/log_categories.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibrary>

namespace relay {
namespace {

using Maker = NetworkLine *(*)(const NetworkLine::Handlers &);

struct LoadedModule {
    Maker maker = nullptr;
    QString error;
};

// Loaded once and kept: its code stays in use as long as any line lives.
const LoadedModule &networkModule()
{
    static const LoadedModule loaded = [] {
        LoadedModule module;
        QLibrary library(networkModulePath());
        // The symbol must be exported under this unmangled name with exactly the signature of
        // Maker, since the cast checks nothing. Letting the QLibrary object go does not unload the
        // library.
        if (library.load())
            module.maker = reinterpret_cast<Maker>(library.resolve("relay_make_network_line"));
        if (!module.maker)
            module.error = QStringLiteral("network support missing: %1").arg(library.errorString());
        else
            qCDebug(lcNetwork).noquote() << "loaded" << library.fileName();
        return module;
    }();
    return loaded;
}

} // namespace

QString networkModulePath()
{
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QLatin1Char('/') + QStringLiteral(RELAY_NETWORK_MODULE));
}

std::unique_ptr<NetworkLine> makeNetworkLine(NetworkLine::Handlers handlers, QString &error)
{
    const LoadedModule &module = networkModule();
    if (!module.maker) {
        error = module.error;
        return nullptr;
    }
    return std::unique_ptr<NetworkLine>(module.maker(handlers));
}

} // namespace relay
