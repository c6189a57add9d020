/*
 * Reduces any exception from the DHT or port-mapping calls to a RemoteProblem and the code it was
 * read from. Both of() overloads end in ofText, which finds the code in the message and lets
 * problemOf classify it. An exception that already is a RemoteNetFailure passes through unchanged,
 * so converting twice does no harm.
 */
#include "app/net/remote_net_failure.h"

#include <QHashFunctions>
#include <QRegularExpression>
#include <QStringList>

#include "app/bridge/native_exception.h"
#include "app/core/errors.h"

namespace vorblen {

namespace {

// Kinds tested without an area count for both, the others only for theirs: "dht:busy" becomes a
// timeout, while "portmap:busy" falls through to failed, as does any kind not listed.
RemoteProblem problemOf(const QString& area, const QString& kind) {
    const bool dht = area == QLatin1String("dht");
    const bool portmap = area == QLatin1String("portmap");
    if (kind == QLatin1String("timeout")) return RemoteProblem::timeout;
    if (dht && kind == QLatin1String("busy")) return RemoteProblem::timeout;
    if (dht && (kind == QLatin1String("bootstrap") || kind == QLatin1String("unreachable"))) {
        return RemoteProblem::unreachable;
    }
    if (dht && kind == QLatin1String("stale")) return RemoteProblem::stale;
    if (portmap && kind == QLatin1String("no_gateway")) return RemoteProblem::noGateway;
    if (portmap && kind == QLatin1String("not_public")) return RemoteProblem::notPublic;
    if (kind == QLatin1String("rejected") || kind == QLatin1String("refused")) return RemoteProblem::refused;
    return RemoteProblem::failed;
}

}  // namespace

QString remoteProblemName(RemoteProblem problem) {
    switch (problem) {
        case RemoteProblem::timeout:
            return QStringLiteral("timeout");
        case RemoteProblem::unreachable:
            return QStringLiteral("unreachable");
        case RemoteProblem::stale:
            return QStringLiteral("stale");
        case RemoteProblem::noGateway:
            return QStringLiteral("noGateway");
        case RemoteProblem::notPublic:
            return QStringLiteral("notPublic");
        case RemoteProblem::refused:
            return QStringLiteral("refused");
        case RemoteProblem::failed:
            return QStringLiteral("failed");
    }
    // Reached only by a value that matches no enumerator.
    return QStringLiteral("failed");
}

// text() reads m_problem and m_code, so both must be declared before m_utf8 in the class; members
// are initialized in declaration order, whatever this list says.
RemoteNetFailure::RemoteNetFailure(RemoteProblem problem, QString code)
    : m_problem(problem), m_code(std::move(code)), m_utf8(text().toStdString()) {}

std::optional<QString> RemoteNetFailure::scope() const {
    if (m_problem != RemoteProblem::notPublic) return std::nullopt;
    // "portmap:not_public:x" splits into three parts and gives "x"; "portmap:not_public" has only
    // two and gives nothing.
    const QStringList parts = m_code.split(QLatin1Char(':'));
    if (parts.size() <= 2) return std::nullopt;
    return parts[2];
}

QString RemoteNetFailure::text() const {
    return QStringLiteral("RemoteNetFailure(") + remoteProblemName(m_problem) + QStringLiteral(", ") + m_code +
           QLatin1Char(')');
}

RemoteNetFailure RemoteNetFailure::ofText(const QString& text) {
    // Takes the first code anywhere in the text. From "portmap:refused:pcp" the area is "portmap",
    // the kind "refused", and the whole match, with its optional third part, becomes the code.
    static const QRegularExpression pattern(QStringLiteral(R"(\b(dht|portmap):([a-z_]+)(?::([a-z0-9_\-]+))?)"));
    const QRegularExpressionMatch match = pattern.match(text);
    // A text without a code still gives a failure: failed, with an empty code.
    if (!match.hasMatch()) return {RemoteProblem::failed, QString()};
    return {problemOf(match.captured(1), match.captured(2)), match.captured(0)};
}

RemoteNetFailure RemoteNetFailure::of(const std::exception& error) {
    if (const auto* failure = dynamic_cast<const RemoteNetFailure*>(&error)) return *failure;
    if (const auto* native = dynamic_cast<const NativeException*>(&error)) return ofText(native->message());
    return ofText(errorText(error));
}

RemoteNetFailure RemoteNetFailure::of(const std::exception_ptr& error) {
    try {
        // The pointer must not be null, as rethrowing a null exception_ptr is undefined.
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return of(caught);
    } catch (...) {
        // Reached by thrown objects not derived from std::exception, which can't go through the
        // other overload.
        return ofText(errorText(error));
    }
}

size_t qHash(const RemoteNetFailure& failure, size_t seed) noexcept {
    return qHashMulti(seed, static_cast<int>(failure.problem()), failure.code());
}

}  // namespace vorblen
