// Where the device page tests start: the real, unpaired device controller on a temporary vault,
// and a themed, localized window whose page stack holds a home widget (or the page under test)
// at its root. A test adds its own providers, then calls start().
#pragma once

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QVBoxLayout>
#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "app/chat/device_controller.h"
#include "app/chat/testing/chat_vault.h"
#include "app/core/content_folders.h"
#include "app/features/device/device_pages.h"
#include "app/l10n/app_localizations.h"
#include "app/store/key_vault.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/motion.h"
#include "app/ui/toast.h"
#include "tests/support/qt_loop.h"

namespace vorblen::test {

inline const AppLocalizations& englishTexts() {
    return lookupAppLocalizations(AppLocale::fromTag(QStringLiteral("en")));
}

// The test window's size, light theme, still motion, English texts, overlays and a column layout.
inline void dressWindow(QWidget& root) {
    root.resize(720, 900);
    setThemeScope(&root, buildAppTheme(Brightness::light, false));
    setMotionScope(&root, true);
    setLocalizationScope(&root, AppLocale::fromTag(QStringLiteral("en")));
    setOverlayHost(&root);
    new QVBoxLayout(&root);
}

class DevicePageFixture : public ::testing::Test {
protected:
    DevicePageFixture() {
        installAppStyle();
        QDir().mkpath(vault.chatDirectory());
        scope.overrideWithValue(keyVaultProvider, vault.vault);
        scope.overrideWithValue<SecretStore>(secretStoreProvider, vault.secrets);
        scope.overrideWithValue(deviceDirectoryProvider, std::make_shared<QString>(vault.chatDirectory()));
    }
    ~DevicePageFixture() override { stop(); }

    // Closes the window and the scope; a test whose own folders go first calls it in its destructor.
    void stop() {
        if (stopped) return;
        stopped = true;
        delete stack;
        stack = nullptr;
        // The last change's write may still be on its way; it needs the loop and the folder.
        spinFor(settleAfter);
        scope.dispose();
    }

    // Waits for the controller, then shows the window; `makeRoot` builds the stack's root page.
    void start(const std::function<QWidget*(QWidget* parent)>& makeRoot = {}) {
        EXPECT_TRUE(spinUntil([&] { return chat().state().loaded; }));
        dressWindow(root);
        home = makeRoot ? makeRoot(&root) : new QWidget(&root);
        stack = new PageStack(home, &root);
        root.layout()->addWidget(stack);
        root.show();
        QApplication::processEvents();
    }

    DeviceController& chat() { return scope.read(deviceControllerProvider); }

    template <typename T = QWidget>
    T* waitFor(const QString& key) {
        T* found = nullptr;
        EXPECT_TRUE(spinUntil([&] { return (found = root.findChild<T*>(key)) && found->isVisible(); }))
            << key.toStdString();
        return found;
    }

    // The texts of the toast shown over the window, or empty.
    QString toastText() {
        QWidget* toast = shownToast(&root);
        if (!toast) return {};
        QStringList texts;
        for (QLabel* label : toast->findChildren<QLabel*>()) texts << label->text();
        return texts.join(QLatin1Char(' ')).trimmed();
    }

    ChatVault vault;
    AppScope scope;
    QWidget root;
    QWidget* home = nullptr;
    PageStack* stack = nullptr;
    std::chrono::milliseconds settleAfter{200};
    bool stopped = false;
};

}  // namespace vorblen::test
