#include "ui/layout_scale.h"

#include <QFontInfo>
#include <QFontMetricsF>

#include <algorithm>

namespace relay {
namespace {

// The design font's measures, in pixels.
constexpr double kDesignPixelSize = 12;
constexpr double kDesignLineHeight = 13.96875;
constexpr double kDesignSampleWidth = 461.3125;
const char *const kSample = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// A font that measures within this of the design font is taken as the design font, so that
// rounding in the font engine does not move the window by a pixel.
constexpr double kSameAsDesign = 1.01;

} // namespace

double layoutScale(const QFont &font)
{
    const QFontMetricsF metrics(font);
    // The pixel size of a CJK character's advance; the Chinese texts are measured by it.
    const double pixelSize = QFontInfo(font).pixelSize();
    const double scale = std::max({pixelSize / kDesignPixelSize, metrics.height() / kDesignLineHeight,
                                   metrics.horizontalAdvance(QLatin1String(kSample)) / kDesignSampleWidth});
    return scale < kSameAsDesign ? 1.0 : scale;
}

} // namespace relay
