#pragma once

#include "line/port_names.h"

#include <QStyledItemDelegate>

class QComboBox;

namespace relay {

// The device of an entry as the footer names it: an adapter by its node with maker and
// product ("ttyUSB0 FTDI FT232R USB UART"), a network device by its whole name, any other by
// the last part of its path.
QString shortDeviceName(const PortEntry &entry);

// The port list's entries: each says in the list, not only in its tooltip, which device it
// opens, and for an adapter its maker and product. The entry's own text stays "COMn", which
// is what the box shows once chosen and what a typed text is matched against.
class PortList : public QStyledItemDelegate
{
    Q_OBJECT
public:
    static constexpr int DeviceRole = Qt::UserRole + 1; // the device text beside "COMn"

    explicit PortList(QComboBox *combo);

    // Fills in each entry's device, the entries COM1 first.
    void showEntries(const QList<PortEntry> &entries);
    // The text of an entry as the list shows it.
    QString entryText(int index) const;

protected:
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override;

private:
    QString deviceText(const PortEntry &entry) const;

    QComboBox *m_combo;
};

} // namespace relay
