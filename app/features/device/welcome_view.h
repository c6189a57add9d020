// What the chat screen shows while no conversation is current: the greeting, whether the host can
// be reached (or which image model draws), up to four of the host's shared prompts as one-tap starts
// and the way to all of them; the touch look also offers the two most recent conversations. It
// renders the state it is given and calls the actions it was given. Main thread.
#pragma once

#include <QAbstractButton>
#include <QDateTime>
#include <QLocale>
#include <QPointer>
#include <QScrollArea>
#include <functional>
#include <vector>

#include "app/chat/device_state.h"
#include "app/ui/app_icons.h"

class QLabel;
class QVariantAnimation;
class QVBoxLayout;

namespace vorblen {

class AppLocalizations;
class EntranceFade;

// The status line: offline, the image model that draws, or online.
QString welcomeStatus(const AppLocalizations& l10n, const DeviceState& state, bool drawingShown);
// The first two conversations that are kept and have a message, most recently changed first.
std::vector<Conversation> recentConversations(const DeviceState& state);
// The last text reply's first 400 characters without markdown marks and runs of white space; empty
// when the conversation's last message is not a reply and it has no text reply.
QString recentSnippet(const Conversation& conversation);
// The time of day when `at` falls on the local calendar day of `now`, else the month and day.
QString recentTime(const QDateTime& at, const QDateTime& now, const QLocale& locale);
// At most `length` UTF-16 units of the text, one less where the cut would split a surrogate pair.
QString cutWholeCharacters(const QString& text, qsizetype length);

// A pressable chip: an 18 px icon and a label on the low container surface.
class PromptChip : public QAbstractButton {
    Q_OBJECT
public:
    PromptChip(AppIcon icon, const QString& label, std::function<void()> onTap, QWidget* parent);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    AppIcon m_icon;
};

// A recent conversation of the touch look: title, snippet, time and a chevron on glass.
class RecentCard : public QAbstractButton {
    Q_OBJECT
public:
    RecentCard(const Conversation& conversation, const QDateTime& now, std::function<void()> onTap, QWidget* parent);
    QString snippet() const { return m_snippet; }
    QString time() const { return m_time; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_snippet;
    QString m_time;
};

struct WelcomeActions {
    std::function<void(const SharedPrompt&)> start = {};
    std::function<void()> openPrompts = {};
    std::function<void(const QString&)> select = {};  // a recent conversation's id
    std::function<void()> loadPrompts = {};
};

class Welcome : public QScrollArea {
    Q_OBJECT
public:
    Welcome(WelcomeActions actions, QWidget* parent);

    // `now` dates the recent cards; the screen passes the current time.
    void setInputs(const DeviceState& state, bool drawingShown, const QDateTime& now = QDateTime::currentDateTime());
    QString statusText() const { return m_status; }
    bool touchLook() const { return m_touch; }

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void buildDesktop();
    void buildTouch();
    QWidget* chipRow(const QString& allLabel);
    void setStatus(const QString& text);

    WelcomeActions m_actions;
    bool m_touch;
    QWidget* m_content;
    QLabel* m_statusLabel = nullptr;
    EntranceFade* m_statusFade = nullptr;
    QPointer<QVariantAnimation> m_statusFadeAnimation;
    QPointer<QLabel> m_statusLeaving;
    QWidget* m_statusBox = nullptr;
    EntranceFade* m_chipsFade = nullptr;
    QVBoxLayout* m_chipsSlot = nullptr;
    QWidget* m_chipsBlock = nullptr;
    QWidget* m_recentBlock = nullptr;
    QVBoxLayout* m_recentSlot = nullptr;
    QString m_status;
    QString m_chipsKey = QStringLiteral("\x01");
    QString m_recentKey = QStringLiteral("\x01");
    QList<SharedPrompt> m_prompts;
    QList<QPointer<QAbstractButton>> m_cards;
    QList<QPointer<QAbstractButton>> m_chips;
    bool m_connected = false;
    bool m_promptsLoaded = false;
    bool m_startScheduled = false;
};

}  // namespace vorblen
