#pragma once

#include "ui/message_boxes.h"

#include <QList>

#include <algorithm>
#include <functional>
#include <utility>

struct ShownMessage {
    QString text;
    relay::MessageIcon icon;
    QString title;
    QString detail;
};

// Records each box instead of opening it. whileOpen, when set, runs while the box would be
// open, so a test can let the event loop turn meanwhile as a modal box does.
class RecordingMessages : public relay::MessageBoxes
{
public:
    QList<ShownMessage> shown;
    std::function<void()> whileOpen;
    int mostOpenAtOnce = 0;

    void show(const QString &text, relay::MessageIcon icon, const QString &title, const QString &detail) override
    {
        shown.append({text, icon, title, detail});
        ++m_openNow;
        mostOpenAtOnce = std::max(mostOpenAtOnce, m_openNow);
        if (whileOpen)
            whileOpen();
        --m_openNow;
    }

    // The notice stays open until the test closes it, as the operator would; updates replace
    // its texts without a second box.
    bool noticeOpen = false;
    QList<ShownMessage> noticeUpdates;

    void showNotice(const QString &text, const QString &title, const QString &detail) override
    {
        if (noticeOpen) {
            noticeUpdates.append({text, relay::MessageIcon::None, title, detail});
            currentNotice = noticeUpdates.last();
            return;
        }
        noticeOpen = true;
        shown.append({text, relay::MessageIcon::None, title, detail});
        currentNotice = shown.last();
        mostOpenAtOnce = std::max(mostOpenAtOnce, m_openNow + 1);
    }
    void updateNotice(const QString &text, const QString &detail) override
    {
        if (!noticeOpen)
            return;
        noticeUpdates.append({text, relay::MessageIcon::None, currentNotice.title, detail});
        currentNotice = noticeUpdates.last();
    }
    void closeNotice() { noticeOpen = false; }

    // Offers are recorded; the test answers them as the operator would.
    QList<ShownMessage> offers;
    std::function<void()> offerAccepted;
    void offer(const QString &text, const QString &title, const QString &detail, std::function<void()> accepted) override
    {
        offers.append({text, relay::MessageIcon::None, title, detail});
        offerAccepted = std::move(accepted);
    }
    void acceptOffer()
    {
        if (auto accepted = std::exchange(offerAccepted, nullptr))
            accepted();
    }
    ShownMessage currentNotice; // what the notice says now

private:
    int m_openNow = 0;
};
