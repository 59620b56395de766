#pragma once

class QPlainTextEdit;

namespace relay {

// Qt lays out a line with no break opportunity by searching the rest of it for a word
// boundary at every wrap, which grows with the square of its length: a pasted megabyte
// without spaces froze the window for a minute. While the text holds such a long run, the
// box wraps anywhere instead, which is linear; other texts wrap at word boundaries as before.
void wrapLongRunsAnywhere(QPlainTextEdit *edit);

} // namespace relay
