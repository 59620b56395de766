#pragma once

#include <array>

class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace relay {

class ListCombo;
class ReleaseButton;

// The window's controls that the program works with, each as the type the layout builds it.
// A member keeps its control's name; an array element is the control named "name(index)",
// and a control that is the one element of its array ("Label5(2)") is named name_index.
struct WindowControls {
    ListCombo *Combo1 = nullptr;
    ListCombo *Combo2 = nullptr;
    QPushButton *cmdCom = nullptr;
    QLabel *Label3 = nullptr;   // 串口号
    QLabel *Label5_2 = nullptr; // 波特率

    std::array<QLabel *, 5> Label8{}; // the MODBUS fields' labels
    QLineEdit *txtStationID = nullptr;
    QLineEdit *txtFunID = nullptr;
    QLineEdit *txtStartID = nullptr;
    QLineEdit *txtDataLength = nullptr;
    QLineEdit *txtTimerSet = nullptr;

    ReleaseButton *comDoOnce = nullptr;
    QPushButton *cmdOneM = nullptr;
    QPushButton *cmdStopOnce = nullptr;

    QLabel *imgNotConnected = nullptr;
    QLabel *ImgYellow = nullptr;
    QLabel *imgConnected = nullptr;
    QLabel *lblErrCounter = nullptr;
    QLabel *lblCounter = nullptr;

    QGroupBox *Frame24 = nullptr;
    std::array<QLabel *, 4> LblRelay{};
    std::array<QPushButton *, 8> cmdOpen{};
    std::array<QPushButton *, 4> cmdSaveState{};

    QLabel *Label7 = nullptr; // 发送命令:
    QLineEdit *txtCommand = nullptr;
    QPlainTextEdit *txtState = nullptr;

    QLabel *Label2_7 = nullptr; // 将地址 … 改为, with the gap txtSetID(0) covers
    std::array<QLineEdit *, 2> txtSetID{};
    QPushButton *cmdChangeID = nullptr;
    QPushButton *cmdReadAdd = nullptr;

    QLabel *Label4 = nullptr; // the footer line
};

} // namespace relay
