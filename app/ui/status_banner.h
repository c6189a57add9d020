// A banner for ongoing work, errors and notes: a mark by tone (a spinner, an error or an info
// icon), the content, and an optional text button at the end. Error banners are announced to
// assistive technology when shown. Main thread.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

class QLabel;
class QPushButton;

namespace vorblen {

enum class BannerTone { info, progress, error };

struct BannerAction {
    QString label{};
    std::function<void()> onPressed{};
    QString key{};
};

struct StatusBannerSpec {
    BannerTone tone = BannerTone::info;
    QString text{};              // the content, unless a content widget is given
    QWidget* content = nullptr;  // taken by the banner
    std::optional<BannerAction> action{};
    QString key{};
};

class StatusBanner : public QWidget {
    Q_OBJECT
public:
    StatusBanner(StatusBannerSpec spec, QWidget* parent);
    BannerTone tone() const { return m_spec.tone; }
    QPushButton* actionButton() const { return m_action; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    StatusBannerSpec m_spec;
    QPushButton* m_action = nullptr;
};

}  // namespace vorblen
