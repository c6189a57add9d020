/*
 * Builds the card's rows once from the pairing it is given and afterwards rewrites a single label.
 * The constructor lays out the title, code, address lines and cancel button, fills the expiry line
 * with one tick(), then starts the timer that repeats it. Each tick derives the remaining time
 * anew from expiresAt and the clock, so there is no counter that late timer events could make
 * drift. The card does not close itself: cancel only calls the callback it was given, and expiry
 * changes only the text.
 */
#include "app/features/host/pairing_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app/features/host/host_widgets.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_theme.h"

namespace vorblen {

PairingCard::PairingCard(PairingSession pairing, QStringList addresses, WallClock clock, std::function<void()> onCancel,
                         QWidget* parent)
    : QWidget(parent), m_pairing(std::move(pairing)), m_clock(std::move(clock)), m_timer(new QTimer(this)) {
    setObjectName(QStringLiteral("pairing-card"));
    const AppTheme& theme = appThemeOf(parent);
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 14);
    layout->setSpacing(8);
    layout->addWidget(styledLabel(this, l10n.pairingTitle(), theme.text.titleSmall));
    // Read from the member, because the parameter of the same content was moved from in the
    // initialiser list.
    QLabel* code = styledLabel(this, m_pairing.code, theme.text.headlineSmall.withWeight(600));
    QFont font = code->font();
    font.setLetterSpacing(QFont::AbsoluteSpacing, 1);
    code->setFont(font);
    code->setObjectName(QStringLiteral("pairing-code"));
    code->setTextInteractionFlags(Qt::TextSelectableByMouse);
    code->setAccessibleName(m_pairing.code);
    layout->addWidget(code);
    if (addresses.isEmpty()) {
        layout->addWidget(styledLabel(this, l10n.pairingNoAddress(), theme.text.bodyMedium, LabelTone::muted));
    } else {
        layout->addWidget(styledLabel(this, l10n.pairingAddresses(), theme.text.bodyMedium, LabelTone::muted));
        for (int i = 0; i < addresses.size(); ++i) {
            QLabel* line = styledLabel(this, addresses[i], theme.text.bodyMedium);
            QFont mono = line->font();
            mono.setFamilies({QStringLiteral("Consolas"), theme.monospaceFamily});
            line->setFont(mono);
            // Numbered from 0 in list order: two addresses become pairing-address-0 and
            // pairing-address-1.
            line->setObjectName(QStringLiteral("pairing-address-%1").arg(i));
            line->setTextInteractionFlags(Qt::TextSelectableByMouse);
            layout->addWidget(line);
        }
    }
    m_expiry = styledLabel(this, QString(), theme.text.bodySmall, LabelTone::muted);
    m_expiry->setObjectName(QStringLiteral("pairing-expiry"));
    m_expiry->setWordWrap(true);
    layout->addWidget(m_expiry);
    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    QPushButton* cancel = keyedButton(this, ButtonKind::text, l10n.cancelPairing(), QStringLiteral("cancel-pairing"));
    connect(cancel, &QPushButton::clicked, this, [onCancel = std::move(onCancel)] {
        // An empty std::function throws when it is called, so a card without a callback must skip
        // the call.
        if (onCancel) onCancel();
    });
    actions->addWidget(cancel);
    layout->addLayout(actions);
    // Fills the line at once, since the first timeout comes a second later. It needs m_expiry, so
    // it stays below the label's creation.
    tick();
    connect(m_timer, &QTimer::timeout, this, &PairingCard::tick);
    m_timer->start(1000);
}

QString PairingCard::countdownText() const {
    return formatCountdown(m_pairing.expiresAt, m_clock());
}

void PairingCard::tick() {
    const AppLocalizations& l10n = L10nContext::l10n(this);
    m_expiry->setText(l10n.pairingExpiresIn(countdownText()) + QStringLiteral(" · ") + l10n.pairingOneTry());
}

void PairingCard::paintEvent(QPaintEvent*) {
    const AppTheme& theme = appThemeOf(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // A one-pixel pen is centred on its path, so the half-pixel inset keeps the border inside: a
    // card 300 wide has its path from 0.5 to 299.5 and the line covers 0 to 300.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
    painter.fillPath(path, theme.colors.tint);
    painter.setPen(QPen(theme.colors.line, 1));
    painter.drawPath(path);
}

}  // namespace vorblen
