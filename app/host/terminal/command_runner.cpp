/*
 * Starts one shell process for a command, gathers its merged output in a bounded buffer and gives
 * back the exit code with the text. runPowerShell drives it: it builds the arguments for the kind
 * of shell, appends output as the process's signals arrive, and waits for the end or for the time
 * limit. On the limit it kills the process group first and then waits briefly for the process to
 * be reaped. On both paths the text passes through stripClixml, which leaves output without
 * serialized records unchanged.
 */
#include "app/host/terminal/command_runner.h"

#include <QCoroSignal>
#include <QProcess>
#include <QRegularExpression>
#include <csignal>
#include <memory>

#include "app/engine/model_process_ownership.h"

namespace vorblen {
namespace {

// The first and the last kCommandOutputKept bytes, and how many were left out between them.
class BoundedOutput {
public:
    // Fills the head first and sends the rest to the tail. With 8 bytes of room left in the head,
    // a chunk of 20 puts 8 there and 12 in the tail. Once the head is full, from stays 0 and whole
    // chunks go to the tail.
    void append(const QByteArray& bytes) {
        qsizetype from = 0;
        if (m_head.size() < kCommandOutputKept) {
            from = qMin(bytes.size(), kCommandOutputKept - m_head.size());
            m_head += bytes.left(from);
        }
        if (from >= bytes.size()) return;
        m_tail += bytes.mid(from);
        // The tail may grow to twice the limit before it is cut back to one, so the bytes are
        // moved once per 512 KiB or so and not on each small read.
        if (m_tail.size() > 2 * kCommandOutputKept) {
            const qsizetype drop = m_tail.size() - kCommandOutputKept;
            m_tail.remove(0, drop);
            m_dropped += drop;
        }
    }

    // Trims a copy, since the tail can hold up to twice the limit between two cuts. The buffer
    // itself is unchanged and append may still be called afterwards.
    QString text() const {
        QByteArray tail = m_tail;
        qsizetype dropped = m_dropped;
        if (tail.size() > kCommandOutputKept) {
            dropped += tail.size() - kCommandOutputKept;
            tail.remove(0, tail.size() - kCommandOutputKept);
        }
        // Head and tail are joined as bytes before decoding, because a UTF-8 character may lie
        // across the point where the head became full.
        if (dropped == 0) return QString::fromUtf8(m_head + tail);
        // Start the tail at a character, not inside one.
        while (!tail.isEmpty() && (static_cast<unsigned char>(tail[0]) & 0xC0) == 0x80) {
            tail.remove(0, 1);
            // The skipped continuation bytes count as left out too, so the number shown stays
            // exact.
            ++dropped;
        }
        return QString::fromUtf8(m_head) + QStringLiteral("\n[… %1 bytes left out …]\n").arg(dropped) +
               QString::fromUtf8(tail);
    }

private:
    QByteArray m_head;
    QByteArray m_tail;
    qsizetype m_dropped = 0;
};

// How long a timed-out run waits for its killed process to be reported as finished.
constexpr std::chrono::milliseconds kStreamGrace{2000};

}  // namespace

// The command stands on lines of its own, so a comment at its end cannot swallow the closing
// brace. *>&1 merges every stream into the one that Out-String turns into text. The last part
// passes on the exit code of a native program; when that is unset or 0 the script just ends
// normally.
QString powerShellScript(const QString& command) {
    return QStringLiteral(
               "[Console]::OutputEncoding=[Text.Encoding]::UTF8; $OutputEncoding=[Text.Encoding]::UTF8; "
               "$ProgressPreference='SilentlyContinue'; & {\n") +
           command +
           QStringLiteral("\n} *>&1 | Out-String -Stream -Width 220; if ($LASTEXITCODE) { exit $LASTEXITCODE }");
}

// Base64 holds no quotes or blanks, so nothing in the command can be changed by the quoting of a
// command line.
QStringList powerShellArguments(const QString& command) {
    const QString script = powerShellScript(command);
    QByteArray utf16;
    utf16.reserve(script.size() * 2);
    for (const QChar unit : script) {
        // Low byte first, as UTF-16LE needs: ✓ is U+2713 and becomes 13 27. A character outside
        // the basic plane is already two units and needs no special case.
        utf16 += static_cast<char>(unit.unicode() & 0xFF);
        utf16 += static_cast<char>(unit.unicode() >> 8);
    }
    return {QStringLiteral("-NoLogo"),
            QStringLiteral("-NoProfile"),
            QStringLiteral("-NonInteractive"),
            QStringLiteral("-OutputFormat"),
            QStringLiteral("Text"),
            QStringLiteral("-EncodedCommand"),
            QString::fromLatin1(utf16.toBase64())};
}

void killProcessTree(qint64 pid) {
    // To kill(), 0 means the caller's own process group and -1 means every process it may signal,
    // so such a value must not get through.
    if (pid <= 0) return;
    ::kill(static_cast<pid_t>(-pid), SIGKILL);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
}

QString _xmlText(const QString& text) {
    static const QRegularExpression escape(QStringLiteral("_x([0-9A-Fa-f]{4})_"));
    QString out;
    qsizetype at = 0;
    auto it = escape.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out += text.mid(at, m.capturedStart() - at);
        // The pattern admits exactly four hex digits, so the number always fits one UTF-16 unit:
        // _x000D_ becomes a carriage return.
        out += QChar(static_cast<char16_t>(m.captured(1).toUShort(nullptr, 16)));
        at = m.capturedEnd();
    }
    out += text.mid(at);
    out.replace(QStringLiteral("&lt;"), QStringLiteral("<"));
    out.replace(QStringLiteral("&gt;"), QStringLiteral(">"));
    out.replace(QStringLiteral("&quot;"), QStringLiteral("\""));
    out.replace(QStringLiteral("&apos;"), QStringLiteral("'"));
    // Must come last. Decoded earlier, "&amp;lt;" would become "&lt;" and then "<", although it
    // stands for the literal text "&lt;".
    out.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    return out;
}

QString stripClixml(const QString& text) {
    if (!text.contains(QStringLiteral("#< CLIXML")) && !text.contains(QStringLiteral("<Objs "))) return text;
    static const QRegularExpression marker(QStringLiteral("#< CLIXML\\r?\\n?"));
    // The shortest match keeps two blocks apart, so the text between them survives. A block with
    // no closing tag does not match and stays in the output as it is.
    static const QRegularExpression block(QStringLiteral("<Objs [^>]*>[\\s\\S]*?</Objs>"));
    // Only these three elements give text; an I32 in the same block, for example, is dropped. The
    // back reference makes the closing tag fit the opening one.
    static const QRegularExpression element(QStringLiteral("<(S|ToString|AV)(?: [^>]*)?>([\\s\\S]*?)</\\1>"));
    QString stripped = text;
    stripped.remove(marker);
    QString out;
    qsizetype at = 0;
    auto blocks = block.globalMatch(stripped);
    while (blocks.hasNext()) {
        const QRegularExpressionMatch m = blocks.next();
        out += stripped.mid(at, m.capturedStart() - at);
        QString joined;
        auto elements = element.globalMatch(m.captured(0));
        while (elements.hasNext()) {
            const QString piece = _xmlText(elements.next().captured(2));
            if (!piece.trimmed().isEmpty()) joined += piece;
        }
        while (!joined.isEmpty() && joined.back().isSpace()) joined.chop(1);
        out += joined;
        at = m.capturedEnd();
    }
    out += stripped.mid(at);
    return out;
}

// Runs bash as well as PowerShell, by the kind of the shell. The parameters are taken by value
// because the coroutine goes on using them after the caller's own arguments may be gone.
QCoro::Task<CommandResult> runPowerShell(QString command, std::optional<QString> workingDirectory,
                                         std::chrono::milliseconds timeout, std::optional<TerminalShell> shell) {
    const TerminalShell used = shell ? *shell : defaultShell();
    const QStringList arguments =
        used.kind == ShellKind::powerShell
            ? powerShellArguments(command)
            : QStringList{QStringLiteral("--noprofile"), QStringLiteral("--norc"), QStringLiteral("-c"), command};
    const QString folder = workingDirectory ? *workingDirectory : defaultTerminalDirectory();
    std::unique_ptr<QProcess> process = prepareOwnedProcess(used.program, arguments, folder);
    // The command sees the user's own environment, not the library path an engine gets.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("COLUMNS"), QStringLiteral("220"));
    process->setProcessEnvironment(environment);
    // With both streams in one channel, the single signal connected below sees all the output.
    process->setProcessChannelMode(QProcess::MergedChannels);
    auto output = std::make_shared<BoundedOutput>();
    QProcess* raw = process.get();
    QObject::connect(raw, &QProcess::readyReadStandardOutput, raw,
                     [raw, output] { output->append(raw->readAllStandardOutput()); });
    process->start();
    // Blocks until the process has started or failed, with no limit of its own. The exception
    // leaves through the task, so the caller meets it when awaiting.
    if (!process->waitForStarted(-1)) throw ProcessStartError(process->errorString());
    // Taken while the process runs, since QProcess gives 0 once it has ended.
    const qint64 pid = process->processId();
    auto finishing = qCoro(raw, &QProcess::finished, timeout);
    const auto ended = co_await std::move(finishing);
    if (!ended) {
        killProcessTree(pid);
        QObject::disconnect(raw, &QProcess::readyReadStandardOutput, raw, nullptr);
        // Taken after the disconnect and before the wait below, so bytes that still arrive during
        // the wait cannot change the result.
        const QString partial = stripClixml(output->text());
        auto reaping = qCoro(raw, &QProcess::finished, kStreamGrace);
        // Gives the killed process time to end while the event loop runs; destroying a QProcess
        // that is still running would block the thread.
        co_await std::move(reaping);
        // The cast cuts off fractions, so a limit of 1500 ms reads "timed out after 1 s".
        co_return CommandResult{-1,
                                partial + QStringLiteral("\n[timed out after %1 s]")
                                              .arg(std::chrono::duration_cast<std::chrono::seconds>(timeout).count())};
    }
    // Picks up bytes that are still buffered when the process ends.
    output->append(raw->readAllStandardOutput());
    // After a crash Qt on Unix gives the signal number as the exit code, so SIGTERM becomes 128 +
    // 15 = 143, as shells report it.
    const int exitCode = std::get<1>(*ended) == QProcess::NormalExit ? std::get<0>(*ended) : 128 + std::get<0>(*ended);
    co_return CommandResult{exitCode, stripClixml(output->text())};
}

}  // namespace vorblen
