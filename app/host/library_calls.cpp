/*
 * Answers library calls by checking the folder, parsing the body and then choosing a handler by
 * the method's name. File scans and chunk reads go to a folder worker, tool calls run one of the
 * chat's folder tools, and excerpt searches pass through a queue shared by the callers. The
 * handlers return refusals they foresee as error answers; what the tools, the file system or the
 * queue throw is mapped to answers in handleLibraryCall, and other exceptions pass on. Handlers
 * take their arguments by value, because a coroutine goes on after the caller's own variables may
 * have gone.
 */
#include "app/host/library_calls.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <cerrno>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "app/chat/tools/folder_excerpts.h"
#include "app/chat/tools/folder_tools.h"
#include "app/core/errors.h"
#include "app/core/json_value.h"
#include "app/host/lan/host_calls.h"

namespace vorblen {

namespace {

HostAnswer libraryError(int status, const char* message, const char* type) {
    return HostAnswer::error(status, QString::fromLatin1(message), QString::fromLatin1(type));
}

HostAnswer libraryInvalidRequest() {
    return libraryError(400, "Invalid request", "bad_request");
}

HostAnswer libraryFileMissing() {
    return libraryError(404, "File not available", "library_file");
}

HostAnswer libraryFileChanged() {
    return libraryError(409, "File changed during transfer", "library_changed");
}

// The replace handler writes a replacement character for invalid UTF-8, where the default one
// would throw and cost the whole reply. An indent of -1 gives JSON on one line.
HostAnswer libraryReply(const Json& body) {
    return HostAnswer{200, QString::fromStdString(body.dump(-1, ' ', false, Json::error_handler_t::replace))};
}

// A fingerprint of a file at one moment: two equal values are taken to mean that the file didn't
// change between them, so a new field also joins that comparison.
struct LibraryFileStatus {
    bool regular = false;
    qint64 size = 0;
    qint64 modifiedUs = 0;
    bool operator==(const LibraryFileStatus&) const = default;
};

// The time is in whole microseconds, so 5 s and 1,500 ns become 5,000,001. Clients send this
// number back as "modified", which makes its unit part of the wire form.
std::optional<LibraryFileStatus> libraryFileStatus(const QString& path) {
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0) return std::nullopt;
    return LibraryFileStatus{S_ISREG(status.st_mode), qint64(status.st_size),
                             qint64(status.st_mtim.tv_sec) * 1'000'000 + qint64(status.st_mtim.tv_nsec / 1000)};
}

// The bytes from `offset` up to `end` of a regular file, opened without blocking; none for
// anything else or a failure of the file system. Fewer bytes when the file shrank meanwhile.
std::optional<QByteArray> readLibraryRange(const QString& path, qint64 offset, qint64 end) {
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang the worker.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat status {};
    // The type is checked on the open descriptor, since the path may have come to name something
    // else after the caller's own check.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    QByteArray bytes(qsizetype(end - offset), Qt::Uninitialized);
    qsizetype filled = 0;
    while (filled < bytes.size()) {
        // pread may return fewer bytes than asked for or be interrupted by a signal, so the loop
        // goes on from what is filled. Zero means the end of the file.
        const ssize_t got = ::pread(fd, bytes.data() + filled, std::size_t(bytes.size() - filled), offset + filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        filled += got;
    }
    // The buffer starts uninitialized, so the part that wasn't read must be cut off before it can
    // reach a reply.
    bytes.truncate(filled);
    return bytes;
}

// One chunk of a file, blocking.
HostAnswer libraryFetchChunk(const QString& folder, const QString& path, qint64 offset, const Json& modified) {
    QString file;
    try {
        // A path that doesn't resolve inside the folder gets the same 404 as a missing file, so
        // the answer doesn't tell whether something exists outside.
        file = resolveFolderPath({folder}, path);
    } catch (const ToolFailure&) {
        return libraryFileMissing();
    }
    const std::optional<LibraryFileStatus> before = libraryFileStatus(file);
    if (!before || !before->regular) return libraryFileMissing();
    // The first chunk comes without a time and skips this. A value that isn't an integer, such as
    // the text "1", gives an empty optional, which equals no time and so is refused as changed.
    if (!modified.is_null() && jsonInteger(modified) != before->modifiedUs) return libraryFileChanged();
    if (before->size > kLibraryFetchMaxBytes) return libraryError(413, "File is too large", "library_too_large");
    // An offset equal to the size is allowed and gives empty data with "done" true. This check
    // also keeps the sum below within the size limit plus one chunk.
    if (offset > before->size) return libraryInvalidRequest();
    // For 1,000,000 bytes the first chunk ends at 778,240; the second would end at 1,556,480, is
    // cut to 1,000,000 and carries 221,760 bytes.
    const qint64 end = std::min(offset + kLibraryFetchChunkBytes, before->size);
    const std::optional<QByteArray> bytes = readLibraryRange(file, offset, end);
    if (!bytes) return libraryFileMissing();
    const std::optional<LibraryFileStatus> after = libraryFileStatus(file);
    // A short read or a different status means the bytes may mix two versions of the file, so they
    // are dropped rather than sent.
    if (bytes->size() != end - offset || !after || *after != *before) return libraryFileChanged();
    Json reply = Json::object();
    reply["name"] = QFileInfo(file).fileName().toStdString();
    reply["size"] = before->size;
    reply["offset"] = offset;
    reply["modified"] = before->modifiedUs;
    reply["data"] = bytes->toBase64().toStdString();
    reply["done"] = end == before->size;
    return libraryReply(reply);
}

QCoro::Task<HostAnswer> libraryFetch(QString folder, Json request) {
    const std::optional<QString> path = jsonText(jsonMember(request, "path"));
    const Json& offsetValue = jsonMember(request, "offset");
    // A missing or null offset means the start of the file, while a present one that isn't an
    // integer, such as 1.5, leaves this empty and is refused.
    const std::optional<int64_t> offset = offsetValue.is_null() ? std::optional<int64_t>(0) : jsonInteger(offsetValue);
    if (!path || !offset || *offset < 0) co_return libraryInvalidRequest();
    Json modified = jsonMember(request, "modified");
    auto fetching =
        onFolderWorker([folder = std::move(folder), path = *path, offset = *offset,
                        modified = std::move(modified)] { return libraryFetchChunk(folder, path, offset, modified); },
                       false);
    co_return co_await std::move(fetching);
}

QCoro::Task<HostAnswer> libraryInfo(QString folder) {
    const QStringList folders{folder};
    auto scanning = onFolderWorker([folders] { return scanFolders(folders, kLibraryScanLimit).size(); }, false);
    const std::size_t files = co_await std::move(scanning);
    Json reply = Json::object();
    reply["shared"] = true;
    reply["name"] = folderNames(folders).front().first.toStdString();
    reply["files"] = files;
    // The scan stops at the limit, so 3,001 files are reported as 3000 with this flag set;
    // reaching the limit is what sets it.
    reply["truncated"] = files >= std::size_t(kLibraryScanLimit);
    co_return libraryReply(reply);
}

QCoro::Task<HostAnswer> libraryTool(QString folder, Json request) {
    const std::optional<QString> name = jsonText(jsonMember(request, "name"));
    std::optional<ChatTool> tool;
    for (ChatTool& candidate : folderTools({folder})) {
        if (name && candidate.name == *name) {
            // The list of tools ends with the loop, so the chosen tool is moved into this frame,
            // where it stays alive while its task runs.
            tool = std::move(candidate);
            break;
        }
    }
    if (!tool) co_return libraryError(400, "Unknown tool", "bad_request");
    const Json& args = jsonMember(request, "args");
    auto running = tool->run(args.is_object() ? args : Json::object());
    const QString text = co_await std::move(running);
    co_return libraryReply(Json{{"text", text.toStdString()}});
}

QCoro::Task<HostAnswer> libraryExcerpts(std::shared_ptr<LibraryExcerptQueue> queue, QString folder, Json request) {
    const std::optional<QString> question = jsonText(jsonMember(request, "question"));
    if (!question || question->size() > kLibraryQuestionChars) co_return libraryInvalidRequest();
    const QStringList folders{folder};
    // The search owns copies of the folder list and the question, because the queue may start it
    // much later.
    LibraryExcerptQueue::Search search = [folders, question = *question] { return folderExcerpts(folders, question); };
    auto waiting = queue->inTurn(std::move(search));
    const std::vector<Excerpt> found = co_await std::move(waiting);
    Json list = Json::array();
    for (const Excerpt& excerpt : found) {
        list.push_back(Json{{"path", excerpt.path.toStdString()}, {"text", excerpt.text.toStdString()}});
    }
    co_return libraryReply(Json{{"excerpts", std::move(list)}});
}

QCoro::Task<HostAnswer> libraryAnswer(std::shared_ptr<LibraryExcerptQueue> queue, QString folder, QString method,
                                      Json request) {
    if (method == QLatin1String("library.info")) {
        auto answering = libraryInfo(std::move(folder));
        co_return co_await std::move(answering);
    }
    if (method == QLatin1String("library.tool")) {
        auto answering = libraryTool(std::move(folder), std::move(request));
        co_return co_await std::move(answering);
    }
    if (method == QLatin1String("library.excerpts")) {
        auto answering = libraryExcerpts(std::move(queue), std::move(folder), std::move(request));
        co_return co_await std::move(answering);
    }
    if (method == QLatin1String("library.fetch")) {
        auto answering = libraryFetch(std::move(folder), std::move(request));
        co_return co_await std::move(answering);
    }
    co_return libraryError(404, "Unknown method", "unknown_method");
}

}  // namespace

QCoro::Task<std::vector<Excerpt>> LibraryExcerptQueue::inTurn(Search search) {
    // Checked before any state changes, so a refused call leaves the queue as it was. A QCoro task
    // starts at once, which means that admission is decided at the call, not at the await.
    if (m_admitted >= kLibraryExcerptsAdmitted) throw LibraryBusy();
    // Holds the queue alive while this coroutine is suspended.
    const std::shared_ptr<LibraryExcerptQueue> self = shared_from_this();
    ++m_admitted;
    const int number = ++m_sequence;
    std::optional<SharedCompleter<void>> before;
    // The predecessor's end must be read before the next lines put this call's own in its place;
    // that chain is what sets the order.
    if (m_newest) before = m_newest->second;
    SharedCompleter<void> mine;
    m_newest.emplace(number, mine);
    const auto finish = [&self, number, &mine] {
        --self->m_admitted;
        // Cleared just when no later call has joined. If 1 runs and 2 waits, the end of 1 leaves
        // 2's entry in place, and the end of 2 clears it.
        if (self->m_newest && self->m_newest->first == number) self->m_newest.reset();
        mine.complete();
    };
    std::vector<Excerpt> found;
    try {
        if (before) {
            auto waiting = before->future();
            co_await std::move(waiting);
        }
        auto searching = search();
        found = co_await std::move(searching);
    } catch (...) {
        // A failed search also signals its end, and as a plain completion, so the waiting one
        // still runs and doesn't inherit the error.
        finish();
        throw;
    }
    finish();
    co_return found;
}

QCoro::Task<HostAnswer> handleLibraryCall(std::shared_ptr<LibraryExcerptQueue> queue, std::optional<QString> folder,
                                          QString method, QString body) {
    // Comes before the parsing, so without a usable folder even a malformed body gets the answer
    // for a host with no library.
    if (!folder || !QFileInfo(*folder).isDir()) {
        auto answering = answerWithoutLibrary(std::move(folder), std::move(method), std::move(body));
        co_return co_await std::move(answering);
    }
    Json request = Json::object();
    // An empty body counts as {}, while any other body must parse to an object.
    if (!body.isEmpty()) {
        request = Json::parse(body.toStdString(), nullptr, false);
        if (request.is_discarded() || !request.is_object()) co_return libraryInvalidRequest();
    }
    // The handler is awaited inside the try, since its exceptions come out at the await; returning
    // the task itself would let them past these catches.
    try {
        auto answering = libraryAnswer(std::move(queue), *folder, std::move(method), std::move(request));
        co_return co_await std::move(answering);
    } catch (const ToolFailure& failure) {
        // A tool's failure is still a tool result, so it goes out with status 200, its text and a
        // "failed" mark.
        co_return libraryReply(Json{{"text", failure.text().toStdString()}, {"failed", true}});
    } catch (const FileSystemError&) {
        co_return libraryFileMissing();
    } catch (const LibraryBusy&) {
        co_return libraryError(503, "Library is busy", "library_busy");
    }
}

}  // namespace vorblen
