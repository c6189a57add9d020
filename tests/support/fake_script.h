// What the fake servers need to stand in for an engine executable: a shell script that runs a
// Node script of tests/fakes.
#pragma once

#include <QByteArray>
#include <QString>

namespace vorblen::test {

// The value of a variable that ctest sets; throws when the test was not started by ctest.
QString environmentPath(const char* name);
// `text` as one single-quoted shell word.
QString shellQuoted(const QString& text);
// Replaces the file with `text`; throws when it cannot.
void writeWholeFile(const QString& path, const QByteArray& text);

}  // namespace vorblen::test
