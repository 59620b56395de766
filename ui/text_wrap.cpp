#include "ui/text_wrap.h"

#include <QPlainTextEdit>
#include <QTextDocument>


namespace relay {
namespace {

// Far wider than the box, and short enough that laying it out word by word stays quick.
constexpr int kLongRun = 2000;

bool hasLongRun(const QString &text)
{
    int run = 0;
    for (const QChar c : text) {
        run = c.isSpace() ? 0 : run + 1;
        if (run > kLongRun)
            return true;
    }
    return false;
}

} // namespace

void wrapLongRunsAnywhere(QPlainTextEdit *edit)
{
    // contentsChange comes before the document is laid out again, so the mode set here is
    // the one the new text is laid out with.
    QObject::connect(edit->document(), &QTextDocument::contentsChange, edit, [edit] {
        const QTextDocument *document = edit->document();
        const bool longRun = document->characterCount() > kLongRun && hasLongRun(document->toPlainText());
        const QTextOption::WrapMode mode = longRun ? QTextOption::WrapAnywhere
                                                   : QTextOption::WrapAtWordBoundaryOrAnywhere;
        if (edit->wordWrapMode() != mode)
            edit->setWordWrapMode(mode);
    });
}

} // namespace relay
