// The external engine dialog on Xvfb, light and dark, against the committed references: empty,
// after a successful test and with a problem.
#include <QApplication>
#include <QCursor>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/features/host/external_engine_dialog.h"
#include "app/features/host/models_page.h"
#include "tests/support/before_application.h"
#include "tests/support/host_screens.h"
#include "tests/support/qt_loop.h"
#include "tests/support/screens.h"

namespace vorblen {
namespace {

// Opens the dialog from the Models page in a shown window and compares pictures of that window
// with stored ones, light and dark. The text typed into the address field decides the state:
// nothing, the address of the small server here, or a scheme without a host. The constant is
// filled during static initialization, so its call runs before main, and the test checks it before
// anything is drawn.
const bool kExternalEngineOnXvfb = test::runBeforeApplication(&test::useXvfb);

// A models list on a fixed loopback port, so that the address in the picture stays the same.
class ModelsListServer : public QTcpServer {
public:
    // False when the port is taken. Connections are handled by the event loop of the calling
    // thread, so answers go out only while the test spins.
    bool start() {
        if (!listen(QHostAddress::LocalHost, 48123)) return false;
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                    if (!socket->readAll().contains("\r\n\r\n")) return;
                    // The path is not looked at: a request gets the same two models whatever it
                    // asks for.
                    const QByteArray body =
                        R"({"object":"list","data":[{"id":"qwen3-4b-instruct"},{"id":"gemma-3-12b"}]})";
                    socket->write(
                        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                        "Content-Length: " +
                        QByteArray::number(body.size()) + "\r\n\r\n" + body);
                    // Pending bytes are still written before the socket closes, so the body
                    // arrives whole.
                    socket->disconnectFromHost();
                });
            }
        });
        return true;
    }
};

class ExternalEngineScreens : public test::HostScreensTest {
protected:
    void expectPictures(const QString& name, const QString& address) {
        host();
        for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
            const QString full =
                name + (brightness == Brightness::dark ? QStringLiteral("-dark") : QStringLiteral("-light"));
            SCOPED_TRACE(full.toStdString());
            QWidget* parent = root({800, 760}, brightness);
            parent->setFixedSize(800, 760);
            auto* layout = new QVBoxLayout(parent);
            layout->addWidget(new ModelsPage(*harness.scope, parent));
            parent->move(0, 0);
            parent->show();
            // Outside the 800 by 760 window at the origin, so no button is pictured as hovered.
            QCursor::setPos(1990, 1390);
            test::spinUntil([] { return true; });
            QTest::mouseClick(parent->findChild<QPushButton*>(QStringLiteral("add-external")), Qt::LeftButton);
            ExternalEngineForm* form = nullptr;
            ASSERT_TRUE(test::spinUntil([&] {
                form = parent->findChild<ExternalEngineForm*>();
                return form && form->isVisible();
            }));
            // An empty address skips the test, so the dialog is pictured as it opened.
            if (!address.isEmpty()) {
                QTest::keyClicks(parent->findChild<QLineEdit*>(QStringLiteral("external-address")), address);
                // Return marks the form as testing before the key click comes back, so the wait
                // below cannot pass on the state from before the test.
                QTest::keyClick(parent->findChild<QLineEdit*>(QStringLiteral("external-address")), Qt::Key_Return);
                ASSERT_TRUE(test::spinUntil([&] { return !form->testing(); }));
            }
            // The dialog's entrance and the field's caret settle before the picture.
            test::spinUntil([] { return false; }, std::chrono::milliseconds(600));
            // A focused field has a blinking caret, which could be on in one run and off in the
            // next.
            parent->findChild<QLineEdit*>(QStringLiteral("external-address"))->clearFocus();
            QApplication::processEvents();
            test::expectLooksLike(parent, full);
        }
    }
};

TEST_F(ExternalEngineScreens, EmptyConnectedAndFailed) {
    ModelsListServer server;
    ASSERT_TRUE(kExternalEngineOnXvfb);
    ASSERT_TRUE(server.start()) << "port 48123 is taken";
    expectPictures(QStringLiteral("external-engine-empty"), QString());
    expectPictures(QStringLiteral("external-engine-connected"), QStringLiteral("127.0.0.1:48123"));
    expectPictures(QStringLiteral("external-engine-problem"), QStringLiteral("http://"));
}

}  // namespace
}  // namespace vorblen
