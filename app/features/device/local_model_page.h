// The phone build's on-device model: the engine's runtime, its problem, the way into the chat
// while a model runs, and the imported GGUF files with their sizes, each deletable after a
// question. The engine's state is followed live; the file listing is taken when the page opens
// and after each deletion. Without a runtime (always so here) import and start stay disabled.
// Main thread.
#pragma once

#include <QFileInfo>
#include <QList>
#include <QPointer>
#include <QWidget>
#include <optional>

#include "app/core/app_scope.h"
#include "app/features/device/chat_source.h"
#include "app/phone/phone_engine.h"

class QVBoxLayout;

namespace vorblen {

// "4.00 GB": bytes in GiB with two decimals.
QString modelSizeText(qint64 bytes);

class LocalModelPage : public QWidget {
    Q_OBJECT
public:
    LocalModelPage(AppScope& scope, QWidget* parent);
    void render();
    // Starts a new listing of the model files; the list shows its progress until it is done.
    void relist();
    bool listed() const { return m_files.has_value(); }

private:
    friend struct LocalModelFlows;

    AppScope& m_scope;
    QPointer<PhoneEngine> m_engine;
    std::optional<QList<QFileInfo>> m_files;  // none while listing
    std::optional<QString> m_runtime;         // the page's own probe's answer
    QWidget* m_content;
    QVBoxLayout* m_column;
    QPointer<QWidget> m_body;
};

// The chat screen over the phone chat controller: local, outside the sidebar, without MCP servers.
class PhoneLocalChatScreen : public ChatSource {
    Q_OBJECT
public:
    PhoneLocalChatScreen(AppScope& scope, QWidget* parent);
};

}  // namespace vorblen
