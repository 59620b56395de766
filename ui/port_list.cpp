#include "ui/port_list.h"

#include "modbus/network_device.h"

#include <QCoreApplication>
#include <QAbstractItemView>
#include <QComboBox>
#include <QFileInfo>

namespace relay {

namespace {

// The class name alone is the context, as lupdate records it.
QString translated(const char *source)
{
    return QCoreApplication::translate("PortList", source);
}

// Room for the list's frame and scroll bar beside the widest entry.
constexpr int ListMargin = 40;

QString joined(const QStringList &parts)
{
    QStringList kept;
    for (const QString &part : parts) {
        if (!part.isEmpty())
            kept << part;
    }
    return kept.join(QLatin1Char(' '));
}

bool isNetwork(const PortEntry &entry)
{
    return isNetworkDeviceName(entry.device.toStdString());
}

} // namespace

QString shortDeviceName(const PortEntry &entry)
{
    if (isNetwork(entry))
        return entry.device;
    if (entry.found && !entry.system.isUart)
        return joined({QFileInfo(entry.system.device).fileName(), entry.system.manufacturer, entry.system.product});
    return QFileInfo(entry.device).fileName();
}

PortList::PortList(QComboBox *combo) : QStyledItemDelegate(combo), m_combo(combo)
{
    m_combo->setItemDelegate(this);
}

void PortList::showEntries(const QList<PortEntry> &entries)
{
    int widest = 0;
    const QFontMetrics metrics(m_combo->view()->font());
    for (int i = 0; i < m_combo->count() && i < entries.size(); ++i) {
        const QString device = deviceText(entries[i]);
        m_combo->setItemData(i, device, DeviceRole);
        m_combo->setItemData(i, QStringLiteral("%1 → %2").arg(m_combo->itemText(i), entries[i].device), Qt::ToolTipRole);
        m_combo->setItemData(i, entryText(i), Qt::AccessibleTextRole);
        widest = std::max(widest, metrics.horizontalAdvance(entryText(i)));
    }
    m_combo->view()->setMinimumWidth(widest + ListMargin);
}

QString PortList::entryText(int index) const
{
    const QString device = m_combo->itemData(index, DeviceRole).toString();
    return device.isEmpty() ? m_combo->itemText(index) : m_combo->itemText(index) + QStringLiteral("  ") + device;
}

void PortList::initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const
{
    QStyledItemDelegate::initStyleOption(option, index);
    option->text = entryText(index.row());
}

// The node an adapter has now ("ttyUSB0") with its maker and product; for any other entry
// the path it opens, marked when nothing is there. A network device has no path to look for.
QString PortList::deviceText(const PortEntry &entry) const
{
    if (isNetwork(entry))
        return entry.device + translated(QT_TRANSLATE_NOOP("PortList", "（网络）"));
    if (entry.found && !entry.system.isUart)
        return shortDeviceName(entry);
    if (entry.found || QFileInfo::exists(entry.device))
        return entry.device;
    return entry.device + translated(QT_TRANSLATE_NOOP("PortList", "（未找到）"));
}

} // namespace relay
