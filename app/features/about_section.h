// The block that ends every settings screen: the product and its version, the licence page of
// the open-source components, and the contact row (write an e-mail, or copy the address when no
// mail program opens it). The version comes from an asynchronous lookup and is empty until it
// answers, and stays empty when it fails. Main thread.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>

#include "app/core/app_scope.h"

namespace QCoro {
template <typename T>
class Task;
}

class QLabel;

namespace vorblen {

// The maker's fixed values of the build.
struct MakerInfo {
    QString contactAddress = QStringLiteral("hello@vorblen.app");
};
inline const Provider<MakerInfo> makerInfoProvider{"makerInfo",
                                                   [](AppScope&) { return std::make_shared<MakerInfo>(); }};

// The running program's version text; the build's own by default.
using VersionLookup = std::function<QCoro::Task<QString>()>;
QCoro::Task<QString> buildVersionText();
inline const Provider<VersionLookup> versionLookupProvider{
    "versionLookup", [](AppScope&) { return std::make_shared<VersionLookup>(&buildVersionText); }};

// "mailto:" and the address to the URL opener; a throw or false copies the address instead.
void writeEmail(AppScope& scope, QWidget* context);
// The address on the clipboard and, while the context is on screen, the "Copied" toast.
void copyEmail(AppScope& scope, QWidget* context);

class AboutSection : public QWidget {
    Q_OBJECT
public:
    AboutSection(AppScope& scope, QWidget* parent);
    QString version() const { return m_version; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void build();
    QCoro::Task<void> lookUpVersion();
    void openLicenses();

    AppScope& m_scope;
    QString m_version;
    QWidget* m_body = nullptr;
};

// The licences the application registered at start-up, headed by the product and its version:
// the packages on the left, the selected one's texts beside them.
class LicensePage : public QWidget {
    Q_OBJECT
public:
    LicensePage(const QString& version, QWidget* parent);
};

}  // namespace vorblen
