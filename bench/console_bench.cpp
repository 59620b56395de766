// Measures the console window on its real serial component, driven through its controls.
//   bench-console polling --device PATH [--baud 9600] [--interval 50] [--seconds 30]
//   bench-console latency [--exchanges 1000] [--baud 9600]
//   bench-console noise [--bytes 1048576] [--interval 50] [--baud 9600]
//   bench-console idle [--seconds 10] [--baud 9600]
//   bench-console soak --simulator PATH --work DIR [--minutes 60] [--cycles 50] [--interval 50] [--baud 9600]
// The console's own display setting applies as in the program; --keep-mit-shm leaves Qt's
// shared-memory images on, as they were before the console turned them off.

#include "bench/bench_application.h"
#include "bench/runs.h"
#include "ui/x11_images.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

namespace bench {

double option(const QStringList &arguments, const char *name, double fallback)
{
    const int at = arguments.indexOf(QLatin1String(name));
    bool ok = false;
    const double value = arguments.value(at + 1).toDouble(&ok);
    return at >= 0 && ok ? value : fallback;
}

QString textOption(const QStringList &arguments, const char *name)
{
    const int at = arguments.indexOf(QLatin1String(name));
    return at >= 0 ? arguments.value(at + 1) : QString();
}

} // namespace bench

int main(int argc, char *argv[])
{
    std::optional<relay::PlainX11Images> plainImages;
    if (std::none_of(argv + 1, argv + argc, [](const char *a) { return std::strcmp(a, "--keep-mit-shm") == 0; }))
        plainImages.emplace();
    bench::BenchApplication app(argc, argv);
    if (plainImages)
        plainImages->connected();
    const QStringList arguments = app.arguments();
    const QString mode = arguments.value(1);
    if (mode == QLatin1String("polling"))
        return bench::runPolling(app, arguments);
    if (mode == QLatin1String("latency"))
        return bench::runLatency(app, arguments);
    if (mode == QLatin1String("noise"))
        return bench::runNoise(app, arguments);
    if (mode == QLatin1String("idle"))
        return bench::runIdle(app, arguments);
    if (mode == QLatin1String("soak"))
        return bench::runSoak(app, arguments);
    std::fprintf(stderr, "usage: bench-console polling|latency|noise|idle|soak [options]\n");
    return 2;
}
