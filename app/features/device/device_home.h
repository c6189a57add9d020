// The device side of pairing: the form that pairs this computer with a host by address, code and
// name (always through deviceControllerProvider's controller, whatever chat source encloses it),
// and the sentence shown for each link problem of a chat controller; every screen shows link
// problems only through problemText. Main thread.
#pragma once

#include <QString>
#include <QWidget>
#include <optional>

#include "app/chat/host_link.h"
#include "app/core/app_scope.h"

class QLineEdit;
class QPushButton;
class QVariantAnimation;

namespace vorblen {

class AppLocalizations;
class FadeSizeSwitcher;
class Spinner;

QString problemText(const AppLocalizations& l10n, LinkProblem problem);

class PairForm : public QWidget {
    Q_OBJECT
public:
    // withTitle: the brand mark and the title above the hint.
    PairForm(AppScope& scope, QWidget* parent, bool withTitle = false);

    bool busy() const { return m_busy; }
    std::optional<LinkProblem> problem() const { return m_problem; }
    // One pairing attempt with the fields as typed; ignored while one runs.
    void pair();

private:
    void render();
    void showFace(int index);

    AppScope& m_scope;
    QLineEdit* m_address;
    QLineEdit* m_code;
    QLineEdit* m_name;
    QPushButton* m_button;
    QWidget* m_label;
    Spinner* m_ring;
    FadeSizeSwitcher* m_banner;
    QVariantAnimation* m_fade = nullptr;
    bool m_busy = false;
    std::optional<LinkProblem> m_problem;
};

}  // namespace vorblen
