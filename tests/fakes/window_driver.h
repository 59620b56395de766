/*
 * Finds the controls of a window by object name, sends them real mouse and key events, and reads
 * back what they show. The test creates the window itself and has to set it before calling any
 * method that reaches a control, as these go through it without a check. Input goes through Qt's
 * event handling, so the window's signals run as they would for a person. The files are reached by
 * name inside the temporary folder.
 */
#pragma once

#include "ui/front_lamp.h"
#include "ui/frm_main.h"
#include "ui/receive_dump.h"
#include "ui/list_combo.h"

#include <QAbstractItemView>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// Drives a console window as an operator does, in a program folder of its own.
class WindowDriver
{
public:
    void show()
    {
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }

    template<typename T = QWidget>
    T *get(const QString &name) const
    {
        // A control of that name but of another type than T is not found either; ending the
        // program here spares callers a null check.
        T *widget = window->findChild<T *>(name);
        if (!widget)
            qFatal("no control %s", qPrintable(name));
        return widget;
    }

    void click(const QString &button) { QTest::mouseClick(get<QPushButton>(button), Qt::LeftButton); }

    void type(const QString &field, const QString &text)
    {
        auto *edit = get<QLineEdit>(field);
        edit->selectAll();
        // The Delete key clears the field even when text is empty, where keyClicks alone would
        // send nothing and leave the old content.
        QTest::keyClick(edit, Qt::Key_Delete);
        QTest::keyClicks(edit, text);
    }

    // An operator's pick from the drop-down list.
    void choose(const QString &comboName, int index)
    {
        auto *combo = get<relay::ListCombo>(comboName);
        combo->showPopup();
        QAbstractItemView *view = combo->view();
        // A row outside the visible part of a long list has to be scrolled in first, or the click
        // would land outside the viewport. visualRect is in viewport coordinates, hence the click
        // on the viewport and not on the view.
        view->scrollTo(view->model()->index(index, 0));
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(view->model()->index(index, 0)).center());
    }

    void typeIntoCombo(const QString &comboName, const QString &text)
    {
        auto *combo = get<relay::ListCombo>(comboName);
        combo->lineEdit()->selectAll();
        QTest::keyClick(combo->lineEdit(), Qt::Key_Delete);
        QTest::keyClicks(combo->lineEdit(), text);
    }

    QString text(const QString &name) const
    {
        // Even for txtState this lookup comes first, so a missing control ends the run. Its text
        // is then taken from the window's ReceiveDump.
        QWidget *widget = get(name);
        if (name == QLatin1String("txtState"))
            return window->findChild<relay::ReceiveDump *>()->text();
        if (auto *edit = qobject_cast<QLineEdit *>(widget))
            return edit->text();
        if (auto *label = qobject_cast<QLabel *>(widget))
            return label->text();
        if (auto *plain = qobject_cast<QPlainTextEdit *>(widget))
            return plain->toPlainText();
        if (auto *combo = qobject_cast<QComboBox *>(widget))
            return combo->currentText();
        // Other widgets, such as buttons, answer through their text property; one without it gives
        // an empty string.
        return widget->property("text").toString();
    }
    QString dump() const { return text(QStringLiteral("txtState")); }

    // The lamp image in front: the one whose picture the status lamp shows, or with the
    // stock widgets the only one of the three that shows.
    QString frontLamp() const
    {
        const auto *lamp = get<relay::FrontLamp>(QStringLiteral("FrontLamp"));
        // Visibility is asked relative to the window, so the answer holds even while the window
        // itself is not shown.
        if (lamp->isVisibleTo(window.get()))
            return lamp->front() ? lamp->front()->objectName() : QString();
        QStringList front;
        for (const char *name : {"imgNotConnected", "ImgYellow", "imgConnected"})
            if (get(QLatin1String(name))->isVisibleTo(window.get()))
                front << QLatin1String(name);
        // Joined so that an overlap shows up in a comparison: two visible images give
        // "ImgYellow+imgConnected", none gives an empty string.
        return front.join('+');
    }

    QColor relayColour(int n) const
    {
        return get<QLabel>(QStringLiteral("LblRelay(%1)").arg(n))->palette().color(QPalette::Window);
    }

    void writeFile(const QString &name, const QByteArray &bytes)
    {
        QFile file(dir.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    QByteArray readFile(const QString &name) const
    {
        QFile file(dir.filePath(name));
        // A missing file and an empty one both read as empty bytes.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Declared before window, so it is destroyed after it: the folder still exists while the
    // window closes.
    QTemporaryDir dir; // the program folder: comm.set and comm.ports
    std::unique_ptr<relay::frmMain> window;
};
