// Pairing with a host and using this device as the host's unlock key.
#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <utility>

#include "app/bridge/net.h"
#include "app/bridge/storage.h"
#include "app/chat/chat_store.h"
#include "app/chat/device_controller.h"
#include "app/core/async/detach.h"
#include "app/core/hex.h"
#include "app/core/json_value.h"
#include "app/core/secret_store.h"

namespace vorblen {

namespace {

// enrollAsHostKey compares the secret it reads back with this length and does not send one of any
// other size.
constexpr int kUnlockSecretBytes = 32;

// The secret is raw bytes, which need not be valid UTF-8, while a JSON string must be. Base64
// makes it plain ASCII: 32 bytes become 44 characters.
std::string secretBody(const std::string& secret) {
    Json body = Json::object();
    body["secret"] = QByteArray::fromStdString(secret).toBase64().toStdString();
    return body.dump();
}

// A default status is a different result from the nullopt of hostKeyStatus, which stands for a
// host that gave no answer.
HostKeyStatus notTakingPart() {
    return HostKeyStatus{};
}

}  // namespace

// Each host key gets its own entry, so pairing with another host does not overwrite an earlier
// secret. Enrolling and granting both look here; a changed prefix would leave stored secrets
// unfound.
QString DeviceController::hostKeySecretName(const QString& hostKeyHex) {
    return QStringLiteral("vorblen_host_unlock_v1_") + hostKeyHex;
}

bool DeviceController::samePairing(const std::optional<HostLink>& link) const {
    return !m_disposed && m_connection && m_connection->samePairing(link);
}

// A QCoro task starts running when it is called, so the drop is under way before the new state is
// published, and only its remainder is awaited afterwards. Info, prompts and skills came from the
// earlier host and are cleared with it. The pairing file is not touched here: pair writes it
// beforehand and unpair removes it afterwards.
QCoro::Task<> DeviceController::changePairing(std::optional<HostLink> link) {
    auto dropping = connection().dropConnection();
    const bool paired = link.has_value();
    publish([&](DeviceState& s) {
        s.link = std::move(link);
        s.status = paired ? LinkStatus::idle : LinkStatus::unpaired;
        s.problem.reset();
        s.info.reset();
        s.prompts.clear();
        s.promptsLoaded = false;
        s.hostSkills.clear();
    });
    co_await std::move(dropping);
}

// The result is nullopt on success and the problem otherwise. Success means the pairing was made
// and stored, not that the chat connection is up, because connecting runs on its own afterwards.
QCoro::Task<std::optional<LinkProblem>> DeviceController::pair(QString address, QString code, QString deviceName) {
    QPointer self(this);
    const std::optional<QString> normalized = normalizeHostAddress(address);
    if (!normalized) co_return LinkProblem::badAddress;
    QString name = deviceName.trimmed();
    if (name.isEmpty()) name = QStringLiteral("Device");

    auto identifying = identity();
    const std::string secret = co_await std::move(identifying);
    if (!self || m_disposed) co_return LinkProblem::failed;
    try {
        const auto connector = m_scope.shared(deviceConnectorProvider);
        const std::string addressText = normalized->toStdString();
        const std::string codeText = code.toStdString();
        const std::string nameText = name.toStdString();
        const PairWithHostArgs args{secret, addressText, codeText, nameText};
        auto pairing = connector->pairWithHost(args);
        const std::string hostKey = co_await std::move(pairing);
        if (!self || m_disposed) co_return LinkProblem::failed;

        const HostLink link{*normalized, hexOf(hostKey), name, ChatTime(QDateTime::currentDateTime())};
        // The file comes before the state: if writing throws, the catch is reached without
        // changePairing having run, and the published link stays as it was.
        auto writing = writePairing(link);
        co_await std::move(writing);
        if (!self || m_disposed) co_return LinkProblem::failed;
        auto changing = changePairing(link);
        co_await std::move(changing);
        if (!self || m_disposed) co_return std::nullopt;
    } catch (...) {
        // While pairing, a rejection is reported as pairingClosed; other problems pass through
        // unchanged.
        const LinkProblem problem = classifyLinkError(std::current_exception());
        co_return problem == LinkProblem::rejected ? LinkProblem::pairingClosed : problem;
    }
    detach(connect(), QStringLiteral("chat connect after pairing"));
    co_return std::nullopt;
}

// Moves the existing pairing to another address and keeps the host key. Unlike changePairing it
// leaves info, prompts and skills in place, since they still belong to the same host.
QCoro::Task<bool> DeviceController::updateAddress(QString address) {
    QPointer self(this);
    const std::optional<HostLink> link = state().link;
    const std::optional<QString> normalized = normalizeHostAddress(address);
    if (runsLocally() || !link || !normalized) co_return false;
    const HostLink moved = link->withAddress(*normalized);
    auto writing = writePairing(moved);
    co_await std::move(writing);
    if (!self || m_disposed) co_return false;
    auto dropping = connection().dropConnection();
    co_await std::move(dropping);
    if (!self || m_disposed) co_return false;
    publish([&](DeviceState& s) {
        s.link = moved;
        s.status = LinkStatus::idle;
    });
    detach(connect(), QStringLiteral("chat connect at a new address"));
    co_return true;
}

QCoro::Task<> DeviceController::unpair() {
    QPointer self(this);
    if (runsLocally()) co_return;
    connection().cancelRetry();
    // Copied before changePairing publishes an empty link, because forgetting the ticket still
    // needs the host key.
    const std::optional<HostLink> link = state().link;
    auto changing = changePairing(std::nullopt);
    co_await std::move(changing);
    if (!self) co_return;
    if (link) {
        try {
            auto tickets = m_scope.shared(remoteTicketsProvider);
            auto forgetting = tickets->forget(link->hostKey);
            co_await std::move(forgetting);
        } catch (...) {
            // A ticket left behind is refused by the host once it no longer knows us.
        }
        if (!self) co_return;
    }
    // A file already gone is what was wanted.
    if (!m_chatDir.isEmpty()) QFile::remove(QDir(m_chatDir).filePath(kPairingFile));
}

// Three outcomes: nullopt when the host gave no answer, a default status when it answered with
// anything but a 200 and a JSON object, and a status with supported set otherwise.
QCoro::Task<std::optional<HostKeyStatus>> DeviceController::hostKeyStatus() {
    // A flavour in this process is the host itself: it is no unlock key of its own.
    if (runsLocally() || inDecoyView()) co_return notTakingPart();
    auto calling = call(QStringLiteral("unlock.status"), "{}");
    const std::optional<ChatAnswer> answer = co_await std::move(calling);
    if (!answer) co_return std::nullopt;
    if (answer->status != 200) co_return notTakingPart();
    const Json value = Json::parse(answer->text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) co_return notTakingPart();
    HostKeyStatus status;
    status.supported = true;
    if (const auto waiting = value.find("waiting"); waiting != value.end() && waiting->is_string()) {
        status.waiting = QString::fromStdString(waiting->get<std::string>());
    }
    const auto locked = value.find("locked");
    // A missing or non-boolean value counts as not locked.
    status.locked = locked != value.end() && locked->is_boolean() && locked->get<bool>();
    co_return status;
}

QCoro::Task<bool> DeviceController::enrollAsHostKey() {
    QPointer self(this);
    const std::optional<HostLink> link = state().link;
    if (!link || runsLocally() || inDecoyView()) co_return false;
    const QString name = hostKeySecretName(link->hostKey);
    const auto secrets = m_secrets;

    // Held in memory so that a refusal by the host can put it back after the new secret has
    // overwritten it.
    auto readingEarlier = secrets->read(name);
    const std::optional<std::string> earlier = co_await std::move(readingEarlier);
    const std::string fresh = newStorageKey();
    auto writing = secrets->write(name, fresh);
    co_await std::move(writing);
    // The host is sent what the store gives back, not what was handed to it, so both sides hold
    // the same bytes. A missing or wrongly sized value ends the enrolment before the host is
    // asked.
    auto readingBack = secrets->read(name);
    const std::optional<std::string> stored = co_await std::move(readingBack);
    if (!self || m_disposed) co_return false;
    if (!stored || stored->size() != static_cast<size_t>(kUnlockSecretBytes)) co_return false;

    auto calling = call(QStringLiteral("unlock.enroll"), secretBody(*stored));
    const std::optional<ChatAnswer> answer = co_await std::move(calling);
    if (answer && answer->status == 200) co_return true;
    // No answer: the host may hold the new secret, so it stays.
    if (!answer) co_return false;
    // Refused: the host kept whatever it had, so the device keeps its match.
    if (earlier) {
        // Only locals are used from here on, so the earlier secret is restored even if the
        // controller went away during the call.
        auto restoring = secrets->write(name, *earlier);
        co_await std::move(restoring);
    } else {
        auto removing = secrets->remove(name);
        co_await std::move(removing);
    }
    co_return false;
}

// Without a stored secret the host is not asked at all. No answer and a refusal both give false,
// and the stored secret is left alone either way.
QCoro::Task<bool> DeviceController::grantHostUnlock() {
    QPointer self(this);
    const std::optional<HostLink> link = state().link;
    if (!link || runsLocally() || inDecoyView()) co_return false;
    const auto secrets = m_secrets;
    auto reading = secrets->read(hostKeySecretName(link->hostKey));
    const std::optional<std::string> secret = co_await std::move(reading);
    if (!self || m_disposed || !secret) co_return false;
    auto calling = call(QStringLiteral("unlock.grant"), secretBody(*secret));
    const std::optional<ChatAnswer> answer = co_await std::move(calling);
    co_return answer && answer->status == 200;
}

}  // namespace vorblen
