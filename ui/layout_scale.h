#pragma once

class QFont;

namespace relay {

// The twip table is laid out for its design font, a 9 pt DejaVu Sans on a 96 dpi screen, and
// Chinese texts in a font of the same pixel size. A larger font in use makes every text wider
// and taller, so every place and size of the table grows in the same proportion: the largest
// of the font's pixel size, line height and width of the Latin letters and digits, each against
// the design font's. Never below 1: a smaller font keeps the design's places.
double layoutScale(const QFont &font);

} // namespace relay
