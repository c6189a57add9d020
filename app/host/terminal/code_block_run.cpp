/*
 * Builds the strings for running a chat's code block in a terminal: the tag is tested against the
 * shell, the code goes under runScriptName as runScriptText, and runBlockCommand gives the line to
 * type for that path. The same ShellKind must be passed throughout, because file ending, bytes,
 * quoting and command differ between bash and PowerShell.
 */
#include "app/host/terminal/code_block_run.h"

#include <QStringList>

namespace vorblen {

bool isRunnableLanguage(const QString& language, ShellKind shell) {
    static const QStringList bash = {QStringLiteral("bash"), QStringLiteral("sh"), QStringLiteral("shell")};
    static const QStringList powerShell = {QStringLiteral("powershell"), QStringLiteral("pwsh"), QStringLiteral("ps1"),
                                           QStringLiteral("ps")};
    const QString tag = language.trimmed().toLower();
    return (shell == ShellKind::bash ? bash : powerShell).contains(tag);
}

QString runScriptName(int number, ShellKind shell) {
    return QStringLiteral("block-%1.%2")
        .arg(number)
        .arg(shell == ShellKind::bash ? QStringLiteral("sh") : QStringLiteral("ps1"));
}

QByteArray runScriptText(const QString& code, ShellKind shell) {
    if (shell == ShellKind::powerShell) return QByteArrayLiteral("\xEF\xBB\xBF") + code.toUtf8();
    return code.toUtf8() + '\n';
}

QString powerShellQuoted(const QString& text) {
    QString inner = text;
    inner.replace(QLatin1Char('\''), QLatin1String("''"));
    return QLatin1Char('\'') + inner + QLatin1Char('\'');
}

QString bashQuoted(const QString& text) {
    QString inner = text;
    // Nothing can be escaped inside bash single quotes, so the quote is closed, an escaped one
    // added and a new one opened: it's becomes 'it'\''s'.
    inner.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + inner + QLatin1Char('\'');
}

QString runBlockCommand(const QString& path, ShellKind shell) {
    if (shell == ShellKind::bash) {
        const QString quoted = bashQuoted(path);
        // cat has the text before rm removes the file, and eval runs it in the current shell, so
        // cd and variables outlast the block.
        return QStringLiteral("eval \"$(cat -- %1; rm -f -- %1)\"").arg(quoted);
    }
    const QString quoted = powerShellQuoted(path);
    return QStringLiteral(". ([ScriptBlock]::Create($(Get-Content -LiteralPath ") + quoted +
           QStringLiteral(" -Raw -Encoding UTF8; Remove-Item -LiteralPath ") + quoted +
           QStringLiteral(" -Force -ErrorAction SilentlyContinue)))");
}

}  // namespace vorblen
