// libFuzzer harness (scripts/fuzz) for the loopback server core: each input is sent as it is over
// one real loopback connection. Besides not crashing, it checks the rule that keeps a request
// from hiding in another's body: once an answer went out before its body was read, nothing more
// may be parsed on that connection. Paths beginning "/r" are answered at once, unread; the others
// read their body (up to 1 MiB) first.
#include <QCoreApplication>
#include <QEventLoop>
#include <QTcpSocket>
#include <QTimer>
#include <cstdlib>

#include "app/gateway/http_request.h"
#include "app/gateway/http_response.h"
#include "app/gateway/loopback_guard.h"
#include "app/gateway/loopback_http_server.h"

namespace {

bool g_answeredUnread = false;

QCoro::Task<> handle(vorblen::HttpServerRequest& request, vorblen::HttpServerResponse& response) {
    // A request parsed after an unread body: the body was taken for a request.
    if (g_answeredUnread) std::abort();
    if (request.path().startsWith("/r")) {
        if (!request.bodyComplete()) g_answeredUnread = true;
        co_await vorblen::writeApiError(response, 403, QStringLiteral("Forbidden origin"));
        co_return;
    }
    const auto body = co_await vorblen::readLimitedBody(request, 1024 * 1024);
    QByteArray answer = QByteArray::number(body ? body->size() : -1);
    co_await response.end(std::move(answer));
}

vorblen::LoopbackHttpServer& server() {
    static int argc = 1;
    static char name[] = "http_connection_fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication application(argc, argv);
    static vorblen::LoopbackHttpServer instance(&handle);
    if (!instance.isListening()) instance.listen(0);
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vorblen::LoopbackHttpServer& listener = server();
    g_answeredUnread = false;
    QTcpSocket client;
    QEventLoop loop;
    QTimer quiet;  // the exchange is over once nothing has moved for a while
    quiet.setSingleShot(true);
    QObject::connect(&quiet, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(&client, &QTcpSocket::readyRead, [&] {
        client.readAll();
        quiet.start(20);
    });
    QObject::connect(&client, &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
    QObject::connect(&client, &QTcpSocket::connected, [&] {
        client.write(reinterpret_cast<const char*>(data), qint64(size));
        quiet.start(20);
    });
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    limit.start(1000);
    client.connectToHost(QStringLiteral("127.0.0.1"), quint16(listener.boundPort()));
    loop.exec();
    client.abort();
    // Let the server see the end and finish the handler before the next input.
    QEventLoop settle;
    QTimer::singleShot(5, &settle, &QEventLoop::quit);
    settle.exec();
    return 0;
}
