#pragma once

#include "fakes/fake_comm.h"
#include "fakes/recording_messages.h"
#include "ui/frm_main.h"
#include "ui/list_combo.h"

#include <QAbstractItemView>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

// One console window on a fake port, with its program folder in a temporary directory.
class Console
{
public:
    explicit Console(const QByteArray &commSet = "1,9600\r\n",
                     const std::function<void(FakeComm &)> &beforeLoad = {})
    {
        if (!commSet.isNull())
            writeFile("comm.set", commSet);
        port = new FakeComm;
        if (beforeLoad)
            beforeLoad(*port);
        auto recorder = std::make_unique<RecordingMessages>();
        messages = recorder.get();
        window = std::make_unique<relay::frmMain>(port, std::move(recorder), dir.path());
    }

    void show()
    {
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }

    template<typename T = QWidget>
    T *get(const QString &name) const
    {
        T *widget = name == QLatin1String("frmMain") ? qobject_cast<T *>(window.get())
                                                     : window->findChild<T *>(name);
        if (!widget)
            qFatal("no control %s", qPrintable(name));
        return widget;
    }

    void click(const QString &button) { QTest::mouseClick(get<QPushButton>(button), Qt::LeftButton); }

    void type(const QString &field, const QString &text)
    {
        auto *edit = get<QLineEdit>(field);
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Delete);
        QTest::keyClicks(edit, text);
    }

    // An operator's pick from the drop-down list.
    void choose(const QString &comboName, int index)
    {
        auto *combo = get<relay::ListCombo>(comboName);
        combo->showPopup();
        QAbstractItemView *view = combo->view();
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
        QWidget *widget = get(name);
        if (auto *edit = qobject_cast<QLineEdit *>(widget))
            return edit->text();
        if (auto *label = qobject_cast<QLabel *>(widget))
            return label->text();
        if (auto *plain = qobject_cast<QPlainTextEdit *>(widget))
            return plain->toPlainText();
        if (auto *combo = qobject_cast<QComboBox *>(widget))
            return combo->currentText();
        return widget->property("text").toString();
    }

    // The lamp image in front: the only one of the three that shows.
    QString frontLamp() const
    {
        QStringList front;
        for (const char *name : {"imgNotConnected", "ImgYellow", "imgConnected"})
            if (get(name)->isVisibleTo(window.get()))
                front << name;
        return front.join('+');
    }

    QColor relayColour(int n) const
    {
        return get<QLabel>(QStringLiteral("LblRelay(%1)").arg(n))->palette().color(QPalette::Window);
    }

    QString lastWrittenHex() const { return QString::fromLatin1(port->lastWritten().toHex(' ').toUpper()); }

    void writeFile(const QString &name, const QByteArray &bytes)
    {
        QFile file(dir.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    QByteArray readFile(const QString &name) const
    {
        QFile file(dir.filePath(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QTemporaryDir dir;
    FakeComm *port = nullptr;
    RecordingMessages *messages = nullptr;
    std::unique_ptr<relay::frmMain> window;
};

inline QByteArray hexBytes(const char *hex) { return QByteArray::fromHex(hex); }
