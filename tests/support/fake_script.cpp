/*
 * Provides the small steps from which a shell launcher is put together: paths taken from the
 * environment, quoting and whole-file writes, with failures thrown as std::runtime_error.
 */
#include "tests/support/fake_script.h"

#include <QFile>
#include <stdexcept>
#include <string>

namespace vorblen::test {

QString environmentPath(const char* name) {
    const QString value = qEnvironmentVariable(name);
    if (value.isEmpty()) throw std::runtime_error(std::string(name) + " is not set: run the test through ctest");
    return value;
}

QString shellQuoted(const QString& text) {
    QString inner = text;
    // Nothing can be escaped between single quotes, so each quote closes the word, adds \' and
    // reopens it: it's becomes 'it'\''s'.
    return u'\'' + inner.replace(u'\'', QStringLiteral("'\\''")) + u'\'';
}

void writeWholeFile(const QString& path, const QByteArray& text) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size()) {
        throw std::runtime_error("cannot write " + path.toStdString());
    }
}

}  // namespace vorblen::test
