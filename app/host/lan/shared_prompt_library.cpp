/*
 * Keeps a list of prompts shared between callers as one JSON document in the secret store and
 * answers JSON requests to list, put, delete and restore them. Changes, and clearing, first take a
 * turn from the queue, so one load, edit and save ends before the next begins; listing and
 * counting take none. Loading answers from the cache or joins a read already under way, and saving
 * writes the whole list before the cache takes it over. The library may be destroyed during a
 * wait, so liveness tokens are checked before members are touched again.
 */
#include "app/host/lan/shared_prompt_library.h"

#include <QByteArray>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include <sodium.h>

#include "app/core/errors.h"
#include "app/engine/stream_line_reader.h"

namespace vorblen {

namespace {

using Json = nlohmann::ordered_json;

HostAnswer refused(int status, const char* message) {
    return HostAnswer::error(status, QString::fromLatin1(message));
}

HostAnswer promptAnswer(const SharedPrompt& prompt) {
    return {200, QString::fromStdString(prompt.toJson().dump())};
}

// The trimmed text of the key when it is a text of min to max UTF-16 units once trimmed.
std::optional<QString> boundedText(const Json& request, const char* key, int min, int max) {
    const auto found = request.find(key);
    if (found == request.end() || !found->is_string()) return std::nullopt;
    const QString text = QString::fromStdString(found->get<std::string>()).trimmed();
    // The size is taken after trimming: a text of spaces alone has size 0 and fails a minimum of
    // 1. A character outside the basic plane, such as an emoji, counts as two.
    if (text.size() < min || text.size() > max) return std::nullopt;
    return text;
}

// A missing id and one that is not a string look the same to the callers: put then adds a new
// prompt, remove answers 400 and restore 404.
std::optional<QString> idOf(const Json& request) {
    const auto found = request.find("id");
    if (found == request.end() || !found->is_string()) return std::nullopt;
    return QString::fromStdString(found->get<std::string>());
}

qsizetype indexOf(const QList<SharedPrompt>& prompts, const QString& id) {
    for (qsizetype i = 0; i < prompts.size(); ++i) {
        if (prompts[i].id == id) return i;
    }
    return -1;
}

QList<SharedPrompt> decodeStored(const std::optional<std::string>& stored) {
    QList<SharedPrompt> prompts;
    if (!stored) return prompts;
    Json json;
    try {
        // With exceptions turned off, a syntax error gives a discarded value, which the is_object
        // check below turns into an empty list.
        json = Json::parse(
            decodeStrictUtf8(QByteArrayView(stored->data(), static_cast<qsizetype>(stored->size()))).toStdString(),
            nullptr, false);
    } catch (const FormatError&) {
        return prompts;  // not UTF-8: read as empty, replaced by the next change
    }
    if (!json.is_object()) return prompts;
    const auto list = json.find("prompts");
    if (list == json.end() || !list->is_array()) return prompts;
    for (const Json& entry : *list) {
        // An entry that cannot be decoded is left out alone and the others stay. The next save
        // writes the list without it.
        if (auto prompt = SharedPrompt::fromJson(entry)) prompts.append(std::move(*prompt));
    }
    return prompts;
}

StateError libraryClosed() {
    return StateError(QStringLiteral("Shared prompt library closed"));
}

}  // namespace

SharedPromptLibrary::SharedPromptLibrary(std::shared_ptr<SecretStore> store, Clock clock)
    : m_store(std::move(store)), m_clock(std::move(clock)) {
    if (!m_clock) m_clock = [] { return QDateTime::currentDateTimeUtc(); };
}

SharedPromptLibrary::~SharedPromptLibrary() = default;

QCoro::Task<TurnQueue::Turn> SharedPromptLibrary::takeTurn() {
    // The token is taken before the wait, since the library may be gone by the time the turn
    // comes. Callers hold the returned turn in a local until their change is finished.
    const LivenessToken alive = m_guard.token();
    auto taking = m_turns.take();
    TurnQueue::Turn turn = co_await std::move(taking);
    if (!alive) throw libraryClosed();
    co_return std::move(turn);
}

QCoro::Task<QList<SharedPrompt>> SharedPromptLibrary::load() {
    if (m_cache) {
        auto cached = *m_cache;
        co_return cached;
    }
    if (!m_loading) {
        // readStored starts at once and clears m_loading itself when the store has answered. If
        // that happens before share returns, the clearing is already past, and setting m_loading
        // now would leave a finished read for later callers to join.
        auto reading = share(readStored());
        // A read that is already over is not kept: a failure must not stick.
        if (!reading.isCompleted()) m_loading = reading;
        auto result = reading.future();
        co_return co_await std::move(result);
    }
    // Callers that come during a read share its result, or its failure, instead of reading the
    // store again.
    auto joined = m_loading->future();
    co_return co_await std::move(joined);
}

QCoro::Task<QList<SharedPrompt>> SharedPromptLibrary::readStored() {
    const LivenessToken alive = m_guard.token();
    // The coroutine's own reference keeps the store alive should the library be destroyed during
    // the read.
    const auto store = m_store;
    std::optional<std::string> stored;
    std::exception_ptr failure;
    try {
        auto reading = store->read(kSecretName);
        stored = co_await std::move(reading);
    } catch (...) {
        // A store that cannot be read is not an empty list: nothing is cached.
        failure = std::current_exception();
    }
    // The failure is rethrown only after this, so a failed read is forgotten too and the next load
    // tries again.
    if (alive) m_loading.reset();
    if (failure) std::rethrow_exception(failure);
    QList<SharedPrompt> prompts = decodeStored(stored);
    // Those still waiting get their list even when the library is gone, but its cache is no longer
    // touched.
    if (!alive) co_return prompts;
    // A change or a clear that ended while we read is newer than what we read.
    if (!m_cache) m_cache = prompts;
    auto cached = *m_cache;
    co_return cached;
}

QCoro::Task<int> SharedPromptLibrary::count() {
    auto loading = load();
    const auto prompts = co_await std::move(loading);
    co_return static_cast<int>(prompts.size());
}

QCoro::Task<> SharedPromptLibrary::clear() {
    auto taking = takeTurn();
    const TurnQueue::Turn turn = co_await std::move(taking);
    const LivenessToken alive = m_guard.token();
    const auto store = m_store;
    auto removing = store->remove(kSecretName);
    co_await std::move(removing);
    if (!alive) co_return;
    // An empty list, not an empty optional: the next load answers from memory, and a read still
    // under way finds the cache set and does not bring the removed prompts back.
    m_cache = QList<SharedPrompt>();
}

QCoro::Task<HostAnswer> SharedPromptLibrary::handle(QString method, QString body, QString caller) {
    Json request = Json::object();
    // A blank body counts as an empty object, so a list request needs none.
    if (!body.trimmed().isEmpty()) {
        request = Json::parse(body.toStdString(), nullptr, false);
        if (request.is_discarded() || !request.is_object()) co_return refused(400, "Invalid JSON");
    }
    if (method == QLatin1String("prompts.put")) {
        auto putting = put(std::move(request), std::move(caller));
        co_return co_await std::move(putting);
    }
    if (method == QLatin1String("prompts.delete")) {
        auto removing = remove(std::move(request));
        co_return co_await std::move(removing);
    }
    if (method == QLatin1String("prompts.restore")) {
        auto restoring = restore(std::move(request), std::move(caller));
        co_return co_await std::move(restoring);
    }
    auto loading = load();
    const auto prompts = co_await std::move(loading);
    if (method != QLatin1String("prompts.list")) co_return refused(404, "Unknown method");
    Json list = Json::array();
    for (const SharedPrompt& prompt : prompts) list.push_back(prompt.toJson());
    Json reply = Json::object();
    reply["prompts"] = std::move(list);
    co_return HostAnswer{200, QString::fromStdString(reply.dump())};
}

QCoro::Task<HostAnswer> SharedPromptLibrary::put(Json request, QString caller) {
    auto taking = takeTurn();
    const TurnQueue::Turn turn = co_await std::move(taking);
    const LivenessToken alive = m_guard.token();
    // Loading comes after the turn is taken. Two puts that loaded the same list first would each
    // save their own copy, and the second would drop the first one's prompt.
    auto loading = load();
    QList<SharedPrompt> prompts = co_await std::move(loading);
    if (!alive) throw libraryClosed();

    const auto name = boundedText(request, "name", 1, SharedPrompt::kMaxName);
    // A missing or null description becomes an empty text. Only one of the wrong type or too long
    // leaves this without a value and is refused below.
    std::optional<QString> description = QString();
    if (const auto found = request.find("description"); found != request.end() && !found->is_null()) {
        description = boundedText(request, "description", 0, SharedPrompt::kMaxDescription);
    }
    const auto system = boundedText(request, "system", 1, SharedPrompt::kMaxSystem);
    if (!name || !description || !system) co_return refused(400, "Invalid prompt");

    SharedPrompt stored{QString(), *name, *description, *system, caller, m_clock(), nullptr};
    if (const auto id = idOf(request)) {
        const qsizetype at = indexOf(prompts, *id);
        if (at < 0) co_return refused(404, "Not found");
        stored.id = *id;
        // The replaced version is kept without its own predecessor, so there is one step back and
        // the stored document does not grow with every edit.
        stored.previous = std::make_shared<const SharedPrompt>(prompts[at].withoutPrevious());
        prompts[at] = stored;
    } else {
        // The limit concerns new prompts only: a full list can still be edited.
        if (prompts.size() >= kMaxPrompts) co_return refused(409, "Too many prompts");
        stored.id = newId(prompts);
        prompts.append(stored);
    }
    auto saving = save(std::move(prompts));
    co_await std::move(saving);
    co_return promptAnswer(stored);
}

QCoro::Task<HostAnswer> SharedPromptLibrary::remove(Json request) {
    auto taking = takeTurn();
    const TurnQueue::Turn turn = co_await std::move(taking);
    const LivenessToken alive = m_guard.token();
    auto loading = load();
    QList<SharedPrompt> prompts = co_await std::move(loading);
    if (!alive) throw libraryClosed();
    const auto id = idOf(request);
    if (!id) co_return refused(400, "Invalid id");
    if (indexOf(prompts, *id) < 0) co_return refused(404, "Not found");
    // Removes every prompt with this id, so duplicates in a stored list go together.
    prompts.removeIf([&](const SharedPrompt& prompt) { return prompt.id == *id; });
    auto saving = save(std::move(prompts));
    co_await std::move(saving);
    co_return HostAnswer{200, QStringLiteral(R"({"ok":true})")};
}

QCoro::Task<HostAnswer> SharedPromptLibrary::restore(Json request, QString caller) {
    auto taking = takeTurn();
    const TurnQueue::Turn turn = co_await std::move(taking);
    const LivenessToken alive = m_guard.token();
    auto loading = load();
    QList<SharedPrompt> prompts = co_await std::move(loading);
    if (!alive) throw libraryClosed();
    const auto id = idOf(request);
    const qsizetype at = id ? indexOf(prompts, *id) : -1;
    if (at < 0) co_return refused(404, "Not found");
    const SharedPrompt& current = prompts[at];
    if (!current.previous) co_return refused(409, "No previous version");
    // Restoring swaps the two versions: after A is replaced by B, a restore gives A with B as
    // previous, and another gives B again. Author and time are those of the restore. It is built
    // completely before the assignment below, which overwrites what current refers to.
    SharedPrompt restored{current.id,
                          current.previous->name,
                          current.previous->description,
                          current.previous->system,
                          caller,
                          m_clock(),
                          std::make_shared<const SharedPrompt>(current.withoutPrevious())};
    prompts[at] = restored;
    auto saving = save(std::move(prompts));
    co_await std::move(saving);
    co_return promptAnswer(restored);
}

// Writes the whole list, so it must run inside the caller's turn. A failed write throws through to
// the caller, which then gives no answer of success.
QCoro::Task<> SharedPromptLibrary::save(QList<SharedPrompt> prompts) {
    const LivenessToken alive = m_guard.token();
    Json list = Json::array();
    for (const SharedPrompt& prompt : prompts) list.push_back(prompt.toJson());
    Json stored = Json::object();
    stored["version"] = 1;
    stored["prompts"] = std::move(list);
    const auto store = m_store;
    auto writing = store->write(kSecretName, stored.dump());
    co_await std::move(writing);
    // Only a written list is shown: a failed write leaves the cache as the store has it.
    if (alive) m_cache = std::move(prompts);
}

QString SharedPromptLibrary::newId(const QList<SharedPrompt>& prompts) const {
    // sodium_init may be called repeatedly: it returns 1 when already started, and only a negative
    // result is a failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
    for (;;) {
        unsigned char bytes[8];
        randombytes_buf(bytes, sizeof bytes);
        // Eight random bytes make 16 hex digits, so an id has 18 characters with its prefix. One
        // already in the list is drawn again.
        const QString id = QStringLiteral("p-") +
                           QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes).toHex());
        if (indexOf(prompts, id) < 0) return id;
    }
}

}  // namespace vorblen
