#pragma once

#include <QFont>

class QLabel;
class QWidget;

namespace relay {

// The relay panel's caption: bold 9 pt at the window's scale, in "宋体" when installed and
// otherwise in an installed font that draws Simplified Chinese.
QFont relayPanelCaptionFont(double scale);

// Spaces the label's letters out so that the text after its run of spaces starts just right
// of the field laid over the gap.
void widenGapForField(QLabel *label, const QWidget *field);

// A font with every attribute marked as set, so it does not inherit from its parent.
QFont explicitFont(const QFont &base);

} // namespace relay
