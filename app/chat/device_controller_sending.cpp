// Sending a conversation to the host and streaming its reply; image requests, regenerating,
// retrying and editing; compaction; the web sources of the research commands.
#include <QDateTime>
#include <QPointer>
#include <QRegularExpression>
#include <algorithm>
#include <utility>

#include "app/chat/chat_request.h"
#include "app/chat/chat_tool_kit.h"
#include "app/chat/device_controller.h"
#include "app/chat/memory.h"
#include "app/chat/skill.h"
#include "app/chat/token_budget.h"
#include "app/core/async/detach.h"
#include "app/core/async/timeout.h"
#include "app/core/errors.h"
#include "app/core/reply_timing.h"

namespace vorblen {

namespace {

using namespace std::chrono_literals;

// Times we chose.
constexpr auto kFlushDelay = 80ms;
// Covers the whole exchange in writeSearchQueries, reconnecting included. When it runs out,
// gatherSources returns no sources instead of failing.
constexpr auto kSearchQueriesLimit = 20s;
// A question up to this long that the tool kit returns unchanged as its only guess is not passed
// to the model. "Marie Curie", at 11 code points, would be within the limit.
constexpr qsizetype kQuestionQueryLength = 24;  // code points
constexpr int kResearchSourceChars = 18000;
constexpr int kResearchSources = 5;
constexpr int kSourceChars = 12000;
constexpr int kSources = 3;
// ask awaits the excerpts before it sends anything, so this bounds how long a slow library can
// hold up a reply.
constexpr auto kLibraryExcerptsLimit = 5s;
// Rounds that offer tools; the next one goes without, and its answer is the reply.
constexpr int kToolRounds = 8;

// The reply goes to parseSearchQueries as plain text, so the form asked for here and what that
// parser accepts have to change together.
const char* const kSearchQueryPrompt =
    "You write search queries for Wikipedia. Reply with 1 to 3 short queries, one per line and nothing else: "
    "the names of the people, places, things or topics an encyclopedia has articles about. No sentences, no "
    "question words, no numbering. Write them in the language of the question. Add an English name as one of "
    "the lines only when you are certain of it; never translate a name by guessing.";

// QString::size counts UTF-16 units, in which an emoji outside the basic plane takes two. UCS-4
// counts it once.
qsizetype codePoints(const QString& text) {
    return static_cast<qsizetype>(text.toUcs4().size());
}

ChatTime nowTime() {
    return ChatTime(QDateTime::currentDateTime());
}

// "1024×768 · 12.3 s · model": the parts the reply has.
std::optional<QString> imageNote(const Json& reply) {
    // Each part is left out when its field is missing or of the wrong type, so a partial reply
    // still gives a shorter note. Width and height count only as a pair.
    QStringList parts;
    const auto width = reply.find("width");
    const auto height = reply.find("height");
    if (width != reply.end() && height != reply.end() && width->is_number_integer() && height->is_number_integer()) {
        parts << QStringLiteral("%1×%2").arg(width->get<int64_t>()).arg(height->get<int64_t>());
    }
    if (const auto elapsed = reply.find("elapsed_ms"); elapsed != reply.end() && elapsed->is_number_integer()) {
        // 12345 ms becomes 12.345 and is shown as "12.3 s".
        parts << QString::number(static_cast<double>(elapsed->get<int64_t>()) / 1000.0, 'f', 1) + QStringLiteral(" s");
    }
    if (const auto model = reply.find("model"); model != reply.end() && model->is_string()) {
        parts << QString::fromStdString(model->get<std::string>());
    }
    // No parts means no note at all, rather than an empty one.
    if (parts.isEmpty()) return std::nullopt;
    return parts.join(QStringLiteral(" · "));
}

// Parsing runs with exceptions off, and malformed text becomes a null value. Callers that test
// is_object then treat it like any other reply without the fields they want.
Json decoded(const std::string& text) {
    Json value = Json::parse(text, nullptr, false);
    return value.is_discarded() ? Json() : value;
}

// The body is taken by value so that it lives in the coroutine frame until the call has finished,
// whatever happens to the caller's string.
QCoro::Task<ChatAnswer> callImage(std::shared_ptr<HostChannel> channel, std::string body) {
    const HostCall request{"image.generate", body};
    auto calling = channel->call(request);
    co_return co_await std::move(calling);
}

}  // namespace

// Marks the conversation busy and clears its earlier failure. False means it was busy already and
// nothing changed. Each successful call needs a matching endSending, or send, retry and the others
// will go on ignoring this conversation.
bool DeviceController::beginSending(const QString& id) {
    if (state().sending.contains(id)) return false;
    publish([&id](DeviceState& s) {
        s.sending.insert(id);
        s.failed.erase(id);
    });
    return true;
}

// Takes down everything shown for a running request: the busy mark, the live text and the queue
// position. A problem is recorded both for the conversation and for the device as a whole; nullopt
// leaves an earlier device problem standing. Once disposed nothing is published.
void DeviceController::endSending(const QString& id, std::optional<LinkProblem> problem) {
    if (m_disposed) return;
    publish([&](DeviceState& s) {
        s.sending.remove(id);
        s.live.erase(id);
        s.queued.erase(id);
        if (problem) {
            s.failed[id] = *problem;
            s.problem = *problem;
        }
    });
}

// Replaces the whole live entry. A caller that wants to keep the text or steps already shown has
// to build on them first, as flush does.
void DeviceController::showLive(const QString& id, LiveReply live) {
    if (m_disposed) return;
    publish([&](DeviceState& s) { s.live[id] = std::move(live); });
}

// Puts the conversation at the front and keeps the others in their order; one not yet in the list
// is added. With A, B, C in the list, replacing B gives B, A, C.
void DeviceController::replace(Conversation conversation) {
    publish([&conversation](DeviceState& s) {
        std::vector<Conversation> list;
        list.reserve(s.conversations.size() + 1);
        // Copied before the conversation is moved into the list, as the loop still compares
        // against it.
        const QString id = conversation.id;
        list.push_back(std::move(conversation));
        for (Conversation& other : s.conversations) {
            if (other.id != id) list.push_back(std::move(other));
        }
        s.conversations = std::move(list);
    });
}

// Appends to the conversation as it stands now, not to the copy the request started from, so a
// summary or other change made meanwhile survives. The reply is published before it is saved.
// False means the conversation no longer exists.
QCoro::Task<bool> DeviceController::appendReply(QString id, ChatMessage message) {
    const Conversation* current = state().conversation(id);
    // Deleted while it was asked: the reply goes with it.
    if (!current) co_return false;
    std::vector<ChatMessage> messages = current->messages;
    messages.push_back(std::move(message));
    Conversation updated = current->withMessages(std::move(messages));
    replace(updated);
    auto saving = saveConversation(std::move(updated));
    co_await std::move(saving);
    co_return true;
}

int DeviceController::budgetFor(const Conversation& conversation, const std::vector<ChatTool>& tools) const {
    return promptBudget(conversation, state().info, tools);
}

// Without a budget the request is built to measure the conversation, as contextUsage and the
// compaction test do; ask passes the real budget for what it sends. Memory, instructions and
// skills that are absent or switched off are passed as nullopt, not as empty text.
Json DeviceController::requestFor(const Conversation& conversation, std::optional<int> budget,
                                  const std::vector<Excerpt>& excerpts) const {
    const std::optional<ChatGroup> project = projectOf(conversation);
    const std::optional<QString> instructions = project ? project->instructions : std::nullopt;
    const std::optional<QString> memory = state().memoryOn ? memoryBlock(state().memories) : std::nullopt;
    const std::vector<Skill> skills = skillsOf(conversation);
    const std::optional<QString> skillText =
        skills.empty() ? std::nullopt : std::optional<QString>(skillsBlock(skills));
    return buildChatRequest(conversation, memory, instructions, skillText, budget, excerpts);
}

// Excerpts are not part of this figure, because they are looked up only when a question is
// actually asked.
double DeviceController::contextUsage(const Conversation& conversation) {
    const Json request = requestFor(conversation, std::nullopt, {});
    // The qualifier is needed: inside the class the plain name finds this member, which hides the
    // free function.
    return vorblen::contextUsage(request, budgetFor(conversation, toolsFor(conversation)));
}

// Moves the text gathered since the last flush into the live reply. It runs from the timer while
// pieces arrive, and once directly after every round so that the tail does not wait for the timer.
void DeviceController::flush(const std::shared_ptr<Request>& request) {
    if (request->flushTimer) request->flushTimer->stop();
    // Cleared before the early returns. If it stayed set, onDelta would take a flush to be on its
    // way and never start the timer again.
    request->flushPending = false;
    if (request->content.isEmpty() && request->reasoning.isEmpty()) return;
    // Emptying the buffers as they are read keeps the same text from being added twice by the next
    // flush.
    const QString content = std::exchange(request->content, QString());
    const QString reasoning = std::exchange(request->reasoning, QString());
    if (m_disposed) return;
    // The published entry is the base, so tool steps and text already on show are kept and the new
    // pieces are added to them.
    const auto found = state().live.find(request->id);
    const LiveReply base = found == state().live.end() ? LiveReply{} : found->second;
    showLive(request->id, base.withDelta(content, reasoning));
}

QCoro::Task<ChatAnswer> DeviceController::chatOnce(std::shared_ptr<HostChannel> channel, std::string body,
                                                   DeltaHandler onDelta, std::function<void(int)> onQueued,
                                                   std::shared_ptr<ForwardCancel> cancel) {
    QPointer self(this);
    // A plain pointer, which the item handler uses only after checking that the controller is
    // still there.
    HostConnection* link = &connection();
    const ChatTrace trace = m_trace;
    if (trace) trace(ChatTraceEvent{.open = true, .done = false, .queued = std::nullopt, .chars = 0});
    // The second argument tells the channel whether there is a handler for pieces. Summaries and
    // search queries pass none and use only the complete answer.
    auto items = channel->chatStream(body, static_cast<bool>(onDelta));
    ChatProgress progress;
    // Every item counts as traffic on the link, including those that carry no text. The trace
    // receives sizes and queue positions, not the text itself.
    progress.onItem = [self, link, trace](const ChatChunk& item) {
        if (self) link->noteTraffic();
        if (trace) {
            trace(ChatTraceEvent{.done = item.done,
                                 .queued = item.queued,
                                 .chars = static_cast<qsizetype>(item.content.size() + item.reasoning.size())});
        }
    };
    if (onDelta) {
        progress.onPieces = [onDelta](const std::string& content, const std::string& reasoning) {
            onDelta(QString::fromStdString(content), QString::fromStdString(reasoning));
        };
    }
    if (onQueued) progress.onQueued = [onQueued](uint32_t position) { onQueued(static_cast<int>(position)); };
    progress.cancel = std::move(cancel);
    auto reading = collectChatAnswer(std::move(items), std::move(progress));
    co_return co_await std::move(reading);
}

// ---- send, regenerate, retry, edit ----

QCoro::Task<> DeviceController::send(QString id, QString text, SendOptions options) {
    const Conversation* found = state().conversation(id);
    const QString trimmed = text.trimmed();
    // A second send for a busy conversation is dropped, not queued.
    if (!found || state().sending.contains(id)) co_return;
    if (trimmed.isEmpty() && options.images.isEmpty() && options.files.empty()) co_return;
    // A copy, because found points into the state and replace rebuilds that list.
    Conversation conversation = *found;
    ChatMessage question{.role = QStringLiteral("user"), .text = trimmed, .at = nowTime()};
    question.images = std::move(options.images);
    question.mode = std::move(options.mode);
    question.files = std::move(options.files);
    question.sources = std::move(options.sources);
    std::vector<ChatMessage> messages = conversation.messages;
    messages.push_back(std::move(question));
    conversation = conversation.withMessages(std::move(messages));
    auto asking = saveAndAnswer(std::move(conversation));
    co_await std::move(asking);
}

namespace {

// answer reads the last message without checking that there is one, so regenerate and retry have
// to pass this test first.
bool endsWithQuestion(const Conversation& conversation) {
    return !conversation.messages.empty() && conversation.messages.back().fromUser();
}

}  // namespace

// Removes one trailing reply and asks the question before it again. With Q1, A1 the request runs
// on Q1 alone. If no question is at the end after that, it returns with the stored conversation
// untouched. Otherwise the old reply is gone from the saved conversation before the new one
// arrives.
QCoro::Task<> DeviceController::regenerate(QString id) {
    const Conversation* found = state().conversation(id);
    if (!found || state().sending.contains(id)) co_return;
    Conversation conversation = *found;
    if (!conversation.messages.empty() && !conversation.messages.back().fromUser()) {
        std::vector<ChatMessage> messages = conversation.messages;
        messages.pop_back();
        conversation = conversation.withMessages(std::move(messages));
    }
    if (!endsWithQuestion(conversation)) co_return;
    auto asking = saveAndAnswer(std::move(conversation));
    co_await std::move(asking);
}

// The question was saved when it was first sent, so this skips saveAndAnswer and marks the
// conversation busy itself. ask or draw clears the mark.
QCoro::Task<> DeviceController::retry(QString id) {
    const Conversation* found = state().conversation(id);
    if (!found || state().sending.contains(id) || !endsWithQuestion(*found)) co_return;
    Conversation conversation = *found;
    beginSending(id);
    auto asking = answer(std::move(conversation));
    co_await std::move(asking);
}

// Everything after the edited message is discarded, since it answered the old wording. With Q0,
// A0, Q1, A1 and index 2 the conversation becomes Q0, A0 and the edited Q1.
QCoro::Task<> DeviceController::editAndResend(QString id, int index, QString text) {
    const Conversation* found = state().conversation(id);
    if (!found || state().sending.contains(id)) co_return;
    if (index < 0 || index >= static_cast<int>(found->messages.size())) co_return;
    // A reference into the state. All that is needed from it is copied before saveAndAnswer
    // publishes a new list.
    const ChatMessage& old = found->messages[static_cast<size_t>(index)];
    const QString trimmed = text.trimmed();
    if (!old.fromUser() || (trimmed.isEmpty() && old.images.isEmpty())) co_return;
    ChatMessage edited{.role = QStringLiteral("user"), .text = trimmed, .at = nowTime()};
    edited.images = old.images;
    // Keeping the kind sends an edited image request to draw again instead of to the chat model.
    edited.kind = old.kind;
    edited.mode = old.mode;
    edited.files = old.files;
    edited.sources = old.sources;
    std::vector<ChatMessage> messages(found->messages.begin(), found->messages.begin() + index);
    messages.push_back(std::move(edited));
    Conversation conversation = found->withMessages(std::move(messages));
    auto asking = saveAndAnswer(std::move(conversation));
    co_await std::move(asking);
}

// The question is shown and saved before it is asked, so a failed request leaves it in place for
// retry. The callers have checked that the conversation is not busy, with no await in between,
// which is why the result of beginSending is not looked at.
QCoro::Task<> DeviceController::saveAndAnswer(Conversation conversation) {
    const QString id = conversation.id;
    beginSending(id);
    QPointer self(this);
    try {
        replace(conversation);
        auto saving = saveConversation(conversation);
        co_await std::move(saving);
    } catch (...) {
        // Nothing was asked yet, so only the busy mark has to go. The error itself passes on to
        // the caller.
        if (self) endSending(id, std::nullopt);
        throw;
    }
    if (!self || m_disposed) co_return;
    auto asking = answer(std::move(conversation));
    co_await std::move(asking);
}

// The last message decides the route, and there must be one. Whichever of ask and draw runs is
// also responsible for endSending.
QCoro::Task<> DeviceController::answer(Conversation conversation) {
    const bool image = conversation.messages.back().kind == MessageKind::image;
    auto asking = image ? draw(std::move(conversation)) : ask(std::move(conversation));
    co_await std::move(asking);
}

// ---- the request ----

QCoro::Task<std::vector<Excerpt>> DeviceController::excerptsFor(Conversation conversation,
                                                                std::optional<LibraryAccess> library) {
    std::vector<Excerpt> excerpts;
    // Excerpts are looked up by the text of the question, so a conversation that does not end in
    // one gets none.
    if (conversation.messages.empty() || !conversation.messages.back().fromUser()) co_return excerpts;
    const QString question = conversation.messages.back().text;
    const QStringList folders = foldersOf(conversation);
    const auto kit = m_scope.shared(chatToolKitProvider);
    // Both at once; either that fails or runs out of time counts as none.
    std::optional<QCoro::Task<std::vector<Excerpt>>> fromFolders;
    std::optional<QCoro::Task<std::vector<Excerpt>>> fromLibrary;
    if (!folders.isEmpty()) {
        // This catches a call that throws before it hands back a task. Errors raised while the
        // task runs surface at the await further down, which has its own catch.
        try {
            fromFolders.emplace(kit->folderExcerpts(folders, question));
        } catch (const std::exception& error) {
            qWarning("chat: folder excerpts failed: %s", error.what());
        }
    }
    if (library) {
        fromLibrary.emplace(withTimeout(library->client->excerpts(question), kLibraryExcerptsLimit,
                                        QStringLiteral("library excerpts timeout"), m_timers));
    }
    if (fromFolders) {
        try {
            excerpts = co_await std::move(*fromFolders);
        } catch (const std::exception& error) {
            qWarning("chat: folder excerpts failed: %s", error.what());
            excerpts.clear();
        }
    }
    if (fromLibrary) {
        try {
            // Library excerpts follow those from the folders. If the library fails, the folder
            // excerpts already collected are still returned.
            std::vector<Excerpt> shared = co_await std::move(*fromLibrary);
            for (Excerpt& excerpt : shared) excerpts.push_back(std::move(excerpt));
        } catch (const std::exception& error) {
            qWarning("chat: library excerpts failed: %s", error.what());
        }
    }
    co_return excerpts;
}

// Gathers links, library, tools and excerpts, compacts the conversation if it is near the budget,
// then runs rounds in which the model may call tools, and finally appends the reply. After each
// await it checks that the controller still exists, because state and members are used again
// straight away. Every way out with a live controller goes through endSending, which also
// publishes the problem kept in the request.
QCoro::Task<> DeviceController::ask(Conversation conversation) {
    QPointer self(this);
    const QString id = conversation.id;
    // Shared because the tools and the delta handler work on the same request: they add to its
    // steps and text while this coroutine is suspended.
    auto request = std::make_shared<Request>();
    request->id = id;
    std::optional<ChatAnswer> answer;
    try {
        publish([&id](DeviceState& s) { s.failed.erase(id); });
        // The pages the web tools may open: those the user named or attached, and what search finds.
        auto web = std::make_shared<WebSession>();
        // Links are taken from user messages only. An address that merely appears in an
        // assistant's reply is not added here.
        for (const ChatMessage& message : conversation.messages) {
            if (!message.fromUser()) continue;
            web->addLinksIn(message.text);
            for (const WebSource& source : message.sources) web->allowed.insert(WebSession::normal(source.url));
        }
        // Looked up first because both the tools and the excerpts are built from it.
        auto finding = libraryFor();
        const std::optional<LibraryAccess> library = co_await std::move(finding);
        if (!self || m_disposed) co_return;
        auto gatheringTools = requestTools(conversation, web, request, library);
        const std::vector<ChatTool> tools = co_await std::move(gatheringTools);
        if (!self || m_disposed) co_return;
        auto gathering = excerptsFor(conversation, library);
        const std::vector<Excerpt> excerpts = co_await std::move(gathering);
        if (!self || m_disposed) co_return;
        // Worked out after the tools are known, since the tools offered are part of the
        // calculation.
        request->budget = budgetFor(conversation, tools);

        // Compaction when the whole conversation nears the budget.
        const auto attempt = m_compactAttempts.find(id);
        // The message count at the last failed compaction, if there was one. shouldCompact
        // receives it along with the conversation, so it can tell how far the conversation has
        // grown since. After a failure with 12 messages the value is 12.
        const std::optional<int> failedAt =
            attempt == m_compactAttempts.end() ? std::nullopt : std::optional<int>(attempt->second);
        if (shouldCompact(requestFor(conversation, std::nullopt, excerpts), request->budget, conversation, failedAt)) {
            auto compacting =
                compactConversation(conversation, request->budget, kAutoCompactKeep, std::nullopt, request->steps);
            const std::optional<Conversation> compacted = co_await std::move(compacting);
            if (!self || m_disposed) co_return;
            if (compacted) {
                m_compactAttempts.erase(id);
                // The rest of the request is built from the shortened conversation; on failure it
                // goes on with the full one.
                conversation = *compacted;
            } else {
                m_compactAttempts[id] = static_cast<int>(conversation.messages.size());
            }
            // Replaces the compaction step shown meanwhile, so the reply starts from an empty
            // text.
            showLive(id, LiveReply{.text = QString(), .reasoning = QString(), .steps = request->steps});
        }

        const Json built = requestFor(conversation, request->budget, excerpts);
        // This list grows with tool calls and results from round to round, while built stays as it
        // was and serves as the base of each round's request.
        Json messages = built["messages"];
        // Read once, so changing the setting during a reply affects only the next one.
        const bool live = state().liveText;
        // The request owns the timer and the timer owns its callback. A strong pointer in that
        // callback would keep the request alive for ever.
        const std::weak_ptr<Request> weak = request;
        DeltaHandler onDelta;
        if (live) {
            onDelta = [this, self, weak](const QString& content, const QString& reasoning) {
                const auto running = weak.lock();
                if (!self || !running) return;
                running->content += content;
                running->reasoning += reasoning;
                // Only the first piece of a batch starts the timer, and later ones join it. Pieces
                // at 0, 30 and 70 ms are published together at about 80 ms, instead of in three
                // state changes.
                if (running->flushPending) return;
                running->flushPending = true;
                if (!running->flushTimer) {
                    running->flushTimer = m_timers([this, self, weak] {
                        if (const auto pending = weak.lock(); self && pending) flush(pending);
                    });
                }
                running->flushTimer->start(kFlushDelay, false);
            };
        }
        std::function<void(int)> onQueued = [this, self, id](int position) {
            if (!self || m_disposed) return;
            publish([&](DeviceState& s) {
                // Positions count from 1; a lower value means the request is no longer waiting,
                // and the entry goes.
                if (position >= 1) {
                    s.queued[id] = position;
                } else {
                    s.queued.erase(id);
                }
            });
        };
        // Rounds 0 to 7 offer tools and round 8 does not, so a model that keeps calling tools is
        // stopped after nine requests at most.
        for (int round = 0;; ++round) {
            const bool offers = !tools.empty() && round < kToolRounds;
            // Encoded once: a resend after reconnecting repeats the same id.
            const std::string body =
                chatRequestRound(built, messages, offers ? tools : std::vector<ChatTool>{}, newRequestId()).dump();
            // Everything is captured by value because withReconnect may call this again on a new
            // channel, after a first attempt has already used it.
            std::function<QCoro::Task<ChatAnswer>(std::shared_ptr<HostChannel>)> once =
                [this, body, onDelta, onQueued](std::shared_ptr<HostChannel> channel) {
                    return chatOnce(std::move(channel), body, onDelta, onQueued);
                };
            std::function<QCoro::Task<ChatAnswer>()> held = [this, once] { return withReconnect<ChatAnswer>(once); };
            // Without this, a round that throws would leave the previous round's tool calls here,
            // and they would be read as the final reply.
            answer.reset();
            try {
                auto sending = holding<ChatAnswer>(held);
                answer = co_await std::move(sending);
            } catch (...) {
                if (self) request->problem = classifyLinkError(std::current_exception());
            }
            if (!self) co_return;
            // Shows what arrived after the last timer run, before the text is either finished or
            // cleared for the next round.
            flush(request);
            if (m_disposed) co_return;
            // A missing or failed answer ends the rounds, and so does the answer to a round
            // without tools. The handling below the loop turns it into a reply or a problem.
            if (!answer || answer->status != 200 || !offers) break;
            const Json reply = decoded(answer->text);
            const std::vector<ToolCall> calls = parseToolCalls(reply);
            if (calls.empty()) break;
            const std::optional<ChatAnswerText> read = parseChatAnswer(reply);
            // The message with the calls has to come before their results, which refer back to it
            // by id.
            messages.push_back(toolCallsMessage(read ? read->text : QString(), calls));
            // Index of this round's first result. With four messages before the calls message,
            // that one is at index 4 and the results begin at 5.
            const size_t firstResult = messages.size();
            // Tools run one after another, so the results and the steps keep the order of the
            // calls.
            for (const ToolCall& call : calls) {
                auto running = runTool(tools, call, request);
                auto [result, step] = co_await std::move(running);
                if (!self || m_disposed) co_return;
                request->steps.push_back(std::move(step));
                messages.push_back(toolResultMessage(call.id, result));
            }
            // Results can be long, so the list is fitted to the budget again before the next round
            // sends it.
            fitToolResults(messages, request->budget, firstResult);
            // Text that came along with the tool calls is cleared from view, while the steps so
            // far stay visible above the next round's text.
            showLive(id, LiveReply{.text = QString(), .reasoning = QString(), .steps = request->steps});
        }

        if (answer) {
            const Json reply = decoded(answer->text);
            const std::optional<ChatAnswerText> read =
                answer->status == 200 ? parseChatAnswer(reply) : std::optional<ChatAnswerText>();
            if (read) {
                ChatMessage message{.role = QStringLiteral("assistant"), .text = read->text, .at = nowTime()};
                message.reasoning = read->reasoning;
                if (reply.is_object()) {
                    // The speed is optional: a reply without timing is stored all the same.
                    if (const auto timing = ReplyTiming::fromBody(reply)) message.speed = timing->predictedPerSecond;
                }
                message.steps = request->steps;
                // A readable reply counts as success, whatever problem was noted on the way.
                request->problem.reset();
                // If the conversation was deleted meanwhile nothing is appended, but endSending
                // below still clears the busy mark.
                auto appending = appendReply(id, std::move(message));
                co_await std::move(appending);
                if (!self) co_return;
            } else {
                // 503 is reported as the model not running. Any other status, and a 200 whose body
                // holds no readable reply, counts as a plain failure.
                request->problem = answer->status == 503 ? LinkProblem::notRunning : LinkProblem::failed;
            }
        }
    } catch (...) {
        if (self) {
            if (request->flushTimer) request->flushTimer->stop();
            endSending(id, request->problem);
        }
        throw;
    }
    // Stopped before endSending: a late flush would otherwise publish a live entry again, after
    // the one for this request was erased.
    if (request->flushTimer) request->flushTimer->stop();
    endSending(id, request->problem);
}

// Sends the text of the last message alone, without the earlier conversation, memory or tools.
// There is a single request and no live text; the finished images are appended as one message.
QCoro::Task<> DeviceController::draw(Conversation conversation) {
    QPointer self(this);
    const QString id = conversation.id;
    std::optional<LinkProblem> problem;
    try {
        publish([&id](DeviceState& s) { s.failed.erase(id); });
        Json body = Json::object();
        body["prompt"] = conversation.messages.back().text.toStdString();
        // Set once, outside the callable, so that a resend after reconnecting carries the same id
        // and does not look like a second request.
        body["vorblen_rid"] = newRequestId().toStdString();
        const std::string text = body.dump();
        std::function<QCoro::Task<ChatAnswer>(std::shared_ptr<HostChannel>)> once =
            [text](std::shared_ptr<HostChannel> channel) { return callImage(std::move(channel), text); };
        std::function<QCoro::Task<ChatAnswer>()> held = [this, once] { return withReconnect<ChatAnswer>(once); };
        std::optional<ChatAnswer> answer;
        try {
            auto asking = holding<ChatAnswer>(held);
            answer = co_await std::move(asking);
        } catch (...) {
            if (!self) co_return;
            // A failed call ends as a problem on the conversation instead of an exception. The
            // outer catch remains for errors elsewhere, such as saving the reply.
            problem = classifyLinkError(std::current_exception());
        }
        if (!self || m_disposed) co_return;
        if (answer) {
            const Json reply = decoded(answer->text);
            QStringList images;
            if (reply.is_object()) {
                if (const auto list = reply.find("images"); list != reply.end() && list->is_array()) {
                    for (const Json& image : *list) {
                        // Entries that are not strings are skipped. If none is left, even a 200 is
                        // reported as imageFailed.
                        if (image.is_string()) images << QString::fromStdString(image.get<std::string>());
                    }
                }
            }
            if (answer->status == 200 && !images.isEmpty()) {
                ChatMessage message{.role = QStringLiteral("assistant"), .text = QString(), .at = nowTime()};
                message.images = std::move(images);
                message.kind = MessageKind::image;
                message.note = reply.is_object() ? imageNote(reply) : std::nullopt;
                auto appending = appendReply(id, std::move(message));
                co_await std::move(appending);
                if (!self) co_return;
            } else if (answer->status == 503) {
                problem = LinkProblem::imageUnavailable;
            } else if (answer->status == 429) {
                problem = LinkProblem::imageBusy;
            } else {
                problem = LinkProblem::imageFailed;
            }
        }
    } catch (...) {
        if (self) endSending(id, problem);
        throw;
    }
    endSending(id, problem);
}

// ---- compaction ----

QCoro::Task<std::optional<Conversation>> DeviceController::compactConversation(Conversation conversation, int budget,
                                                                               int keep, std::optional<QString> focus,
                                                                               std::vector<ToolStep> steps) {
    // Asks the model for a summary of the older messages and stores it on the conversation. The
    // result is the new conversation, already published and saved, or nullopt when there was
    // nothing to fold, the request failed or the conversation is gone. The busy mark belongs to
    // the caller: this neither sets nor clears it.
    QPointer self(this);
    const QString id = conversation.id;
    try {
        const std::optional<CompactionPlan> plan = planCompaction(conversation, keep);
        if (!plan) co_return std::nullopt;
        LiveReply shown{.text = QString(), .reasoning = QString(), .steps = steps};
        // Added to the live view only. The caller's own list of steps does not get it, so it is
        // not saved with the reply.
        shown = shown.withStep(
            ToolStep{.tool = QStringLiteral("compact"), .detail = QString(), .ok = true, .label = std::nullopt});
        showLive(id, shown);
        Json body = buildSummaryRequest(budget, focus, plan->folded, plan->previousSummary);
        body["vorblen_rid"] = newRequestId().toStdString();
        const std::string text = body.dump();
        std::function<QCoro::Task<ChatAnswer>(std::shared_ptr<HostChannel>)> once =
            [this, text](std::shared_ptr<HostChannel> channel) {
                // No handlers are passed, so the summary's text and queue position do not show up
                // as if they were the reply.
                return chatOnce(std::move(channel), text, nullptr, nullptr);
            };
        std::function<QCoro::Task<ChatAnswer>()> held = [this, once] { return withReconnect<ChatAnswer>(once); };
        auto asking = holding<ChatAnswer>(held);
        const ChatAnswer answer = co_await std::move(asking);
        if (!self || m_disposed) co_return std::nullopt;
        const std::optional<QString> summary = summaryOfAnswer(answer.status, answer.text);
        if (!summary) co_return std::nullopt;
        // Looked up afresh after the wait, so the summary is added to the current conversation and
        // not to the older copy it was made from.
        const Conversation* current = state().conversation(id);
        if (!current) co_return std::nullopt;  // deleted meanwhile: nothing is written
        Conversation compacted = current->withSummary(*summary, plan->cut);
        replace(compacted);
        auto saving = saveConversation(compacted);
        co_await std::move(saving);
        co_return compacted;
    } catch (const std::exception& error) {
        // Never fails a send: it goes on with the whole conversation.
        qWarning("chat: compaction failed: %s", error.what());
    }
    co_return std::nullopt;
}

// Compaction at the user's request, with an optional focus for the summary. An unknown id gives
// the same outcome as a conversation that is too short.
QCoro::Task<CompactOutcome> DeviceController::compact(QString id, std::optional<QString> focus) {
    const Conversation* found = state().conversation(id);
    if (!found || !canCompactByHand(*found)) co_return CompactOutcome::tooShort;
    const Conversation conversation = *found;  // a copy: beginSending changes the state
    if (!beginSending(id)) co_return CompactOutcome::busy;
    QPointer self(this);
    auto compacting =
        compactConversation(conversation, budgetFor(conversation, {}), kManualCompactKeep, std::move(focus), {});
    const std::optional<Conversation> compacted = co_await std::move(compacting);
    // No problem is passed even if it failed: the outcome tells the caller, and the conversation
    // is not marked as failed.
    if (self) endSending(id, std::nullopt);
    co_return compacted ? CompactOutcome::done : CompactOutcome::failed;
}

// ---- web sources ----

QCoro::Task<std::optional<QStringList>> DeviceController::writeSearchQueries(QString question) {
    QPointer self(this);
    const DeviceState& now = state();
    // Asked only when the link is up and the model is not known to be stopped. Missing info does
    // not prevent the attempt.
    if (now.status != LinkStatus::connected || (now.info && !now.info->running)) co_return std::nullopt;
    const auto kit = m_scope.shared(chatToolKitProvider);
    const QString trimmed = question.trimmed();
    try {
        const QStringList guessed = kit->searchQueriesFor(question);
        // A short question that the kit cannot break down any further is already its own query,
        // and gatherSources has just searched with it. nullopt spares a request to the model.
        if (guessed.size() == 1 && guessed.front() == trimmed && codePoints(question) <= kQuestionQueryLength) {
            co_return std::nullopt;
        }
        Json body = Json::object();
        body["messages"] = Json::array({Json{{"role", "system"}, {"content", kSearchQueryPrompt}},
                                        Json{{"role", "user"}, {"content", trimmed.toStdString()}}});
        body["stream"] = false;
        // Zero temperature keeps the wording as predictable as possible; a query needs no variety.
        body["temperature"] = 0;
        body["max_tokens"] = 96;
        // The reply may have only 96 tokens, and thinking could use them up before the first query
        // is written.
        body["chat_template_kwargs"] = Json{{"enable_thinking", false}};
        body["vorblen_rid"] = newRequestId().toStdString();
        const std::string text = body.dump();
        // Shared with the attempt so that the timeout handler can end a stream that is still
        // running on the host.
        const auto cancel = std::make_shared<ForwardCancel>();
        std::function<QCoro::Task<ChatAnswer>(std::shared_ptr<HostChannel>)> once =
            [this, text, cancel](std::shared_ptr<HostChannel> channel) {
                return chatOnce(std::move(channel), text, nullptr, nullptr, cancel);
            };
        std::optional<ChatAnswer> answer;
        try {
            // The time limit is outside the reconnect, so repeated attempts share the 20 seconds
            // instead of each getting their own.
            auto asking = withTimeout(withReconnect<ChatAnswer>(once), kSearchQueriesLimit,
                                      QStringLiteral("search queries timeout"), m_timers);
            answer = co_await std::move(asking);
        } catch (...) {
            cancel->cancel();  // a request that ran out of time ends its stream too
            co_return std::nullopt;
        }
        if (!self || answer->status != 200) co_return std::nullopt;
        const std::optional<ChatAnswerText> read = parseChatAnswer(decoded(answer->text));
        const QStringList queries = kit->parseSearchQueries(read ? read->text : QString());
        // An unusable reply gives the same result as no reply, so the caller has a single case to
        // handle.
        if (queries.isEmpty()) co_return std::nullopt;
        co_return queries;
    } catch (const std::exception& error) {
        qWarning("chat: search queries failed: %s", error.what());
    }
    co_return std::nullopt;
}

// Has to stay static: the access check in gatherSources calls it when the controller may no longer
// exist.
QString DeviceController::webAccessOff() {
    return QStringLiteral("Web access is off");
}

// Mode "web" fetches one page; other modes search for articles, first with the question itself and
// then, if that finds nothing, with queries written by the model. Failures such as switched-off
// access arrive as exceptions, while an empty list means that nothing was found.
QCoro::Task<std::vector<WebSource>> DeviceController::gatherSources(QString mode, QString question,
                                                                    std::optional<QString> url) {
    QPointer self(this);
    // Handed on to the kit as well, so access can be tested again during its work. It holds only
    // the guarded pointer, and a controller that is gone counts as access being off.
    const WebAccessCheck check = [self] {
        if (!self || self->m_disposed || !self->state().webAccess) throw WebFailure(webAccessOff());
    };
    check();
    const auto kit = m_scope.shared(chatToolKitProvider);
    if (mode == QLatin1String("web")) {
        // Without a separate address the question itself is taken as the page to open.
        auto fetching = kit->fetchPage(url ? *url : question, check);
        WebSource page = co_await std::move(fetching);
        co_return std::vector<WebSource>{std::move(page)};
    }
    // Research gets up to 18000 characters and 5 sources; every other search mode gets 12000 and
    // 3.
    const bool research = mode == QLatin1String("research");
    const int total = research ? kResearchSourceChars : kSourceChars;
    const int count = research ? kResearchSources : kSources;
    auto searching = kit->wikiSources(question, total, check, count, std::nullopt);
    std::vector<WebSource> found = co_await std::move(searching);
    if (!found.empty()) co_return found;
    // The next step is a member call, so a controller that went away during the search has to be
    // caught here.
    if (!self) throw WebFailure(webAccessOff());
    auto writing = writeSearchQueries(question);
    const std::optional<QStringList> queries = co_await std::move(writing);
    // Writing the queries can take many seconds, in which access may have been switched off, so it
    // is tested before the second search.
    check();
    if (!queries) co_return std::vector<WebSource>{};
    auto again = kit->wikiSources(question, total, check, count, queries);
    co_return co_await std::move(again);
}

}  // namespace vorblen
