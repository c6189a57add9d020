// Installing a skill from a ZIP archive or a folder: every file is collected into a map of
// relative path to bytes, unsafe paths and oversized input are refused, SKILL.md is found and
// names the new folder, the files are written into a temporary ".import-" folder inside the skills
// folder and that folder is renamed into place. The ZIP reader is our own (central directory,
// stored and deflated entries, no ZIP64); the raw deflate decoder is the program's shared one.
//
// Guarantees: nothing is written outside the temporary folder before the final rename, which never
// replaces anything (a taken name moves on to the next numbered one, also when two imports race);
// after a failure no ".import-" folder is left and installed skills are untouched. An archive
// cannot expand in memory beyond the 10 MiB its declared sizes may total. Refusals throw
// SkillImportFailure with a short fixed text; a corrupt deflate stream throws FormatError and a
// failed file operation FileSystemError. Blocking; any thread.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <cstddef>
#include <utility>
#include <vector>

#include "app/chat/chat_tool_kit.h"
#include "app/chat/skill.h"

namespace vorblen {

inline constexpr qsizetype kSkillArchiveMaxBytes = 20'971'520;
inline constexpr qsizetype kSkillContentMaxBytes = 10'485'760;
inline constexpr int kSkillMaxFiles = 400;

// The files of a skill package in the order found. Stored entries of an archive are views into
// it, which `archive` keeps alive.
struct SkillFiles {
    QByteArray archive;
    std::vector<std::pair<QString, QByteArray>> files;
};

// The byte sink of one deflated entry: it refuses ("invalid ZIP size") any output that would
// make it longer than the declared size.
class InflatedSkillFile {
public:
    explicit InflatedSkillFile(qsizetype declaredSize) : m_declared(declaredSize) {}
    void add(const unsigned char* data, std::size_t size);
    qsizetype size() const { return m_bytes.size(); }
    QByteArray take() { return std::move(m_bytes); }

private:
    qsizetype m_declared;
    QByteArray m_bytes;
};

// The files of an archive; an archive without an end record gives none.
SkillFiles readZip(QByteArray archive);

// Whether files under this path segment stay out of an import (".git", "node_modules", any
// name that begins with ".").
bool skipSkillEntry(const QString& segment);

// Installs the package into the skills folder and gives the loaded skill.
Skill importSkillFiles(const QString& skillsFolder, const SkillFiles& files);
Skill importSkillZip(const QString& skillsFolder, QByteArray archive);
// The skill is the chosen folder when it holds SKILL.md, else its one first-level subfolder that
// does; links inside are ignored.
Skill importSkillFolder(const QString& skillsFolder, const QString& source);

}  // namespace vorblen
