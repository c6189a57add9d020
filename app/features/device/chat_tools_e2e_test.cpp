// The context meter on Xvfb, light and dark, against the committed references.
#include <QApplication>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/features/device/context_meter.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/motion.h"
#include "tests/support/before_application.h"
#include "tests/support/qt_loop.h"
#include "tests/support/screens.h"

namespace vorblen {
namespace {

const bool kChatToolsOnXvfb = test::runBeforeApplication(&test::useXvfb);

class ChatToolScreenshots : public ::testing::Test {
protected:
    QWidget* root(Brightness brightness, QSize size) {
        installAppStyle();
        m_root = std::make_unique<QWidget>();
        m_root->setObjectName(QStringLiteral("chat-tools-root"));
        setThemeScope(m_root.get(), buildAppTheme(brightness, false));
        setMotionScope(m_root.get(), true);
        setLocalizationScope(m_root.get(), AppLocale::fromTag(QStringLiteral("en")));
        setOverlayHost(m_root.get());
        m_root->setAutoFillBackground(true);
        m_root->setFixedSize(size);
        return m_root.get();
    }
    std::unique_ptr<QWidget> m_root;
};

QString toolShade(Brightness brightness) {
    return brightness == Brightness::dark ? QStringLiteral("dark") : QStringLiteral("light");
}

TEST_F(ChatToolScreenshots, ContextMeterInTheWarningColour) {
    for (Brightness b : {Brightness::light, Brightness::dark}) {
        QWidget* parent = root(b, {620, 84});
        auto* column = new QVBoxLayout(parent);
        column->setContentsMargins(0, 8, 0, 8);
        column->addWidget(new ContextLeft(0.32, {}, parent));
        column->addWidget(new ContextLeft(
            0.1, [] {}, parent));
        parent->show();
        QCoreApplication::processEvents();
        test::expectAccessible(parent);
        test::expectLooksLike(parent, QStringLiteral("context-meter-") + toolShade(b));
    }
}

}  // namespace
}  // namespace vorblen
