// The tools of a request and their runs, approvals, the host's shared library, and what the
// controller does for others: local programs' chats, image requests and model switches.
#include <QDateTime>
#include <QPointer>
#include <QRegularExpression>
#include <QUrl>
#include <utility>

#include "app/chat/chat_request.h"
#include "app/chat/chat_tool_kit.h"
#include "app/chat/device_controller.h"
#include "app/core/async/detach.h"
#include "app/core/async/timeout.h"
#include "app/core/errors.h"

namespace vorblen {

namespace {

using namespace std::chrono_literals;

// Times we chose.
constexpr auto kLibraryCacheLife = 60s;
// Caps the wait in libraryFor. When it runs out, the await there throws and the request goes on
// without the library's tools.
constexpr auto kLibraryInfoLimit = 5s;

// Only the last message decides, so a conversation that used research earlier but ends in another
// mode gives false. The empty test must come first, since back() on an empty vector is undefined.
bool asksInResearch(const Conversation& conversation) {
    return !conversation.messages.empty() && conversation.messages.back().mode == QStringLiteral("research");
}

// The arguments are taken by value so that they live in the coroutine's frame while it is
// suspended; a reference to a caller's temporary could dangle by then. The request is a named
// local for the same reason and stays alive until the call has finished.
QCoro::Task<ChatAnswer> callHost(std::shared_ptr<HostChannel> channel, std::string method, std::string body) {
    const HostCall request{method, body};
    auto calling = channel->call(request);
    co_return co_await std::move(calling);
}

// There is no default case, so a compiler can warn when a new problem is added without a name.
QString problemName(LinkProblem problem) {
    switch (problem) {
        case LinkProblem::unreachable:
            return QStringLiteral("unreachable");
        case LinkProblem::rejected:
            return QStringLiteral("rejected");
        case LinkProblem::wrongCode:
            return QStringLiteral("wrongCode");
        case LinkProblem::pairingClosed:
            return QStringLiteral("pairingClosed");
        case LinkProblem::full:
            return QStringLiteral("full");
        case LinkProblem::badAddress:
            return QStringLiteral("badAddress");
        case LinkProblem::notRunning:
            return QStringLiteral("notRunning");
        case LinkProblem::imageUnavailable:
            return QStringLiteral("imageUnavailable");
        case LinkProblem::imageBusy:
            return QStringLiteral("imageBusy");
        case LinkProblem::imageFailed:
            return QStringLiteral("imageFailed");
        case LinkProblem::modelSwitchNotAllowed:
            return QStringLiteral("modelSwitchNotAllowed");
        case LinkProblem::modelSwitchBusy:
            return QStringLiteral("modelSwitchBusy");
        case LinkProblem::modelSwitchFailed:
            return QStringLiteral("modelSwitchFailed");
        case LinkProblem::failed:
            return QStringLiteral("failed");
    }
    // Reached only for a value that matches no enumerator.
    return QStringLiteral("failed");
}

// {"error": {"message": "Vorblen host: " and the problem, "type": "vorblen_error"}}: 403 for a
// device the host refused, 502 for the rest.
HostAnswer linkProblemAnswer(LinkProblem problem) {
    return HostAnswer::error(problem == LinkProblem::rejected ? 403 : 502,
                             QStringLiteral("Vorblen host: ") + problemName(problem));
}

}  // namespace

// ---- the tools of a request ----

std::vector<ChatTool> DeviceController::toolsFor(const Conversation& conversation, std::shared_ptr<WebSession> web) {
    // The tools are appended in a fixed order: folders, skills, web. A group is left out entirely
    // when the conversation has no folders, no skill is available, or web access is off.
    const auto kit = m_scope.shared(chatToolKitProvider);
    const QStringList folders = foldersOf(conversation);
    const std::vector<Skill> skills = state().availableSkills();
    const bool research = asksInResearch(conversation);
    // The global switch is required in both cases. With it on, either the conversation's own web
    // setting or a research message is enough.
    const bool offersWeb = state().webAccess && (conversation.web || research);
    std::vector<ChatTool> tools;
    const auto append = [&tools](std::vector<ChatTool> more) {
        for (ChatTool& tool : more) tools.push_back(std::move(tool));
    };
    if (!folders.isEmpty()) append(kit->folderTools(folders));
    if (!skills.empty()) {
        // The callbacks below are kept inside the tools and can be called after the controller is
        // gone, so they hold a guarded pointer and test it before any member is read.
        QPointer self(this);
        const std::optional<HostLink> pairing = state().link;
        // The key is looked up in the state at the time of the call, not in the list the tools
        // were built from. A skill that has been removed since then gives nullopt.
        SkillLookup lookup = [self, pairing](const QString& key) -> std::optional<Skill> {
            if (!self || self->m_disposed) return std::nullopt;
            // A host's skill only from the host the tools were made for.
            if (key.startsWith(QLatin1String("host:")) && !self->samePairing(pairing)) return std::nullopt;
            for (const Skill& skill : self->state().availableSkills()) {
                if (skill.key() == key) return skill;
            }
            return std::nullopt;
        };
        append(kit->skillTools(skills, std::move(lookup)));
    }
    if (offersWeb) {
        QPointer self(this);
        const QString id = conversation.id;
        // Refusal is a thrown WebFailure; returning normally means access is allowed. The settings
        // and the conversation are read again on each check, so switching web off takes effect on
        // tools already handed out. The research flag is the one captured when the tools were
        // made, so later messages don't change it.
        WebAccessCheck check = [self, id, research] {
            if (!self || self->m_disposed || !self->state().webAccess) throw WebFailure(webAccessOff());
            const Conversation* current = self->state().conversation(id);
            if (!current || !(current->web || research)) throw WebFailure(webAccessOff());
        };
        // Without a session from the caller, the web tools of this set get a new one of their own.
        append(kit->webTools(web ? web : std::make_shared<WebSession>(), std::move(check)));
    }
    return tools;
}

QCoro::Task<std::vector<ChatTool>> DeviceController::requestTools(Conversation conversation,
                                                                  std::shared_ptr<WebSession> web,
                                                                  std::shared_ptr<Request> request,
                                                                  std::optional<LibraryAccess> library) {
    QPointer self(this);
    std::vector<ChatTool> tools = toolsFor(conversation, std::move(web));
    // Shared with extraTools, which is given the names already in use and the steps so far. Both
    // must be filled in before it is called.
    auto gathering = std::make_shared<ToolGathering>();
    gathering->conversationId = conversation.id;
    gathering->steps = request->steps;
    for (const ChatTool& tool : tools) gathering->taken.insert(tool.name);
    auto adding = extraTools(conversation, gathering);
    std::vector<ChatTool> extra = co_await std::move(adding);
    // The controller may have been destroyed or disposed during the wait. self is tested first
    // because m_disposed is itself a member; the tools gathered so far live in this frame and can
    // still be returned.
    if (!self || m_disposed) co_return tools;
    // Steps were copied into the gathering, so any recorded there have to be copied back to the
    // request.
    request->steps = gathering->steps;
    for (ChatTool& tool : extra) tools.push_back(std::move(tool));
    if (library) {
        // On a name clash the tool already in the list wins and the library's is dropped, because
        // runTool picks a tool by name alone.
        QSet<QString> names;
        for (const ChatTool& tool : tools) names.insert(tool.name);
        for (ChatTool& tool : library->client->tools(library->info)) {
            if (!names.contains(tool.name)) tools.push_back(std::move(tool));
        }
    }
    co_return tools;
}

QCoro::Task<std::optional<DeviceController::LibraryAccess>> DeviceController::libraryFor() {
    QPointer self(this);
    const DeviceState& now = state();
    // With no usable host library the cached one is dropped too, so it can't be served again if
    // the link returns within the cache's life.
    if (runsLocally() || inDecoyView() || !now.link || !now.info || !now.info->library || !m_connection) {
        m_library.reset();
        co_return std::nullopt;
    }
    const auto clock = m_scope.read(steadyClockProvider);
    // A copy: co_return of an lvalue moves from it, and the cache must keep its client.
    if (m_library && clock() - m_library->at < kLibraryCacheLife) co_return LibraryAccess(m_library->access);
    // Copied before the await: the state can change while the host is asked, and samePairing needs
    // the pairing the question was sent under.
    const HostLink pairing = *now.link;
    const auto channel = std::make_shared<ReconnectingChannel>(m_connection.get(), m_connection->token(), pairing);
    const auto client = m_scope.shared(chatToolKitProvider)->libraryClient(channel);
    std::optional<LibraryInfo> info;
    try {
        auto asking = withTimeout(client->info(), kLibraryInfoLimit, QStringLiteral("library timeout"), m_timers);
        info = co_await std::move(asking);
    } catch (const std::exception& error) {
        qWarning("chat: the host's library did not answer: %s", error.what());
        // A failure is not cached, so the next request asks the host again.
        co_return std::nullopt;
    }
    // An answer from a host that is no longer the paired one must not enter the cache.
    if (!self || !samePairing(pairing)) co_return std::nullopt;
    if (!info->shared) {
        m_library.reset();
        co_return std::nullopt;
    }
    // The clock is read after the answer has arrived. An entry stored at 10 s is still used at 69
    // s, and at 70 s the host is asked again, since 60 is not less than 60.
    m_library = CachedLibrary{LibraryAccess{client, *info}, clock()};
    co_return LibraryAccess(m_library->access);
}

// Gives back the text for the call and the step that describes it. Failures of the tool become
// "Error: " text with the step marked not ok, so the caller need not catch them. The vector is
// owned by this frame, which keeps the pointer found below valid.
QCoro::Task<std::pair<QString, ToolStep>> DeviceController::runTool(std::vector<ChatTool> tools, ToolCall call,
                                                                    std::shared_ptr<Request> request) {
    QPointer self(this);
    const ChatTool* tool = nullptr;
    for (const ChatTool& candidate : tools) {
        if (candidate.name == call.name) {
            tool = &candidate;
            break;
        }
    }
    ToolStep step{.tool = call.name, .detail = call.name, .ok = true, .label = tool ? tool->label : std::nullopt};
    if (tool && tool->detail) {
        try {
            if (const auto detail = tool->detail(call.arguments)) step.detail = *detail;
        } catch (...) {
            // The step shows the call's name instead.
        }
    }
    // The live reply gets a copy of the request's steps plus this one. The request's own list is
    // not changed here; the finished step goes back in the result, where ok may have turned false.
    showLive(request->id, LiveReply{.text = QString(), .reasoning = QString(), .steps = request->steps}.withStep(step));
    // An unknown name and a tool with nothing to run are answered alike, as text and a failed
    // step.
    if (!tool || !tool->run) {
        step.ok = false;
        co_return std::pair{QStringLiteral("Unknown tool: ") + call.name, step};
    }
    QString result;
    try {
        const ChatTool running = *tool;  // the list may go while the tool runs
        auto runningTask = running.run(call.arguments);
        // Only a successful result goes through fitToolResult; error texts are returned as they
        // are.
        result = fitToolResult(co_await std::move(runningTask));
    } catch (const std::exception& error) {
        step.ok = false;
        result = QStringLiteral("Error: ") + QString::fromUtf8(error.what());
    } catch (...) {
        step.ok = false;
        result = QStringLiteral("Error: unknown failure");
    }
    co_return std::pair{result, step};
}

// ---- approvals ----

QCoro::Task<ApprovalChoice> DeviceController::approveToolCall(ToolApproval approval) {
    // Automatic mode passes only calls that carry no risk. A risky call is put to the user even
    // then.
    if (state().approvalModeOf(approval.conversationId) == ToolApprovalMode::auto_ && !approval.risk) {
        co_return ApprovalChoice::once;
    }
    auto asking = requestApproval(std::move(approval));
    co_return co_await std::move(asking);
}

// The published approval fields are left alone here; requestApproval, which calls this first,
// overwrites them with the new question.
void DeviceController::denyPendingApproval() {
    if (!m_approval) return;
    // Taken out first: the waiter, resumed, finds no approval of its own to clear.
    Completer<ApprovalChoice> choice = std::move(m_approval->choice);
    m_approval.reset();
    choice.complete(ApprovalChoice::deny);
}

// One question is open at a time: a new one denies the one before it. The coroutine then sleeps
// until answerApproval or a denial completes its choice.
QCoro::Task<ApprovalChoice> DeviceController::requestApproval(ToolApproval approval) {
    QPointer self(this);
    if (m_disposed) co_return ApprovalChoice::deny;
    denyPendingApproval();
    const int number = ++m_approvalCount;
    m_approval = PendingApproval{number, Completer<ApprovalChoice>()};
    // Taken before publishing, since whatever reacts to the new state may answer or replace the
    // pending approval at once.
    auto waiting = m_approval->choice.future();
    publish([&](DeviceState& s) {
        s.approval = std::move(approval);
        s.approvalNumber = number;
    });
    const ApprovalChoice choice = co_await std::move(waiting);
    // The number shows whether the pending approval is still this one. If question 4 was denied
    // because question 5 arrived, the waiter of 4 must not clear what belongs to 5.
    if (self && m_approval && m_approval->number == number) {
        m_approval.reset();
        if (!m_disposed) {
            publish([](DeviceState& s) {
                s.approval.reset();
                s.approvalNumber.reset();
            });
        }
    }
    co_return choice;
}

void DeviceController::answerApproval(ApprovalChoice choice, int number) {
    // An answer to a question that has been replaced or already settled is ignored, so a late
    // click on question 4 can't approve question 5.
    if (!m_approval || m_approval->number != number) return;
    m_approval->choice.complete(choice);
}

// ---- forwarding and host actions ----

QCoro::Task<HostAnswer> DeviceController::forwardRaw(QString body, ChatDeltaSink onDelta,
                                                     std::shared_ptr<ForwardCancel> cancel) {
    QPointer self(this);
    std::string text = body.toStdString();
    {
        // Parsing without exceptions: a body that isn't valid JSON gives a value that is no
        // object, and the text is forwarded unchanged.
        Json value = Json::parse(text, nullptr, false);
        // An id the program sent itself is kept. The id is added here, before the attempts, so a
        // second try carries the same one.
        if (value.is_object() && !value.contains("vorblen_rid")) {
            value["vorblen_rid"] = newRequestId().toStdString();
            text = value.dump();
        }
    }
    // Shared with forwardAttempts: once a piece of the answer has been passed on, a retry would
    // send the program the beginning twice.
    auto reached = std::make_shared<bool>(false);
    DeltaHandler passOn;
    if (onDelta) {
        passOn = [onDelta, reached](const QString& content, const QString& reasoning) {
            *reached = true;
            onDelta(content, reasoning);
        };
    }
    std::function<QCoro::Task<HostAnswer>()> attempts = [this, text, passOn, cancel, reached] {
        return forwardAttempts(text, passOn, cancel, reached);
    };
    auto running = holding<HostAnswer>(attempts);
    co_return co_await std::move(running);
}

// Makes at most two tries. If the first ends as unreachable with nothing passed on, the connection
// is dropped and the loop runs again; a failure of the second is published and returned. Any
// answer from the host ends the loop, whatever its status.
QCoro::Task<HostAnswer> DeviceController::forwardAttempts(std::string body, DeltaHandler onDelta,
                                                          std::shared_ptr<ForwardCancel> cancel,
                                                          std::shared_ptr<bool> reached) {
    QPointer self(this);
    for (int attempt = 1;; ++attempt) {
        std::shared_ptr<HostChannel> channel;
        std::optional<ChatAnswer> answer;
        std::exception_ptr failure;
        try {
            auto ensuring = ensureConnection();
            channel = co_await std::move(ensuring);
            // Watched like any request: a host killed without a close would otherwise hold the
            // forward until the link's idle timeout.
            std::function<QCoro::Task<ChatAnswer>(std::shared_ptr<HostChannel>)> once =
                [this, body, onDelta, cancel](std::shared_ptr<HostChannel> open) {
                    return chatOnce(std::move(open), body, onDelta, nullptr, cancel);
                };
            auto chatting = connection().watched<ChatAnswer>(channel, once);
            answer = co_await std::move(chatting);
        } catch (...) {
            // Kept for later because co_await is not allowed inside a catch handler, and the retry
            // has to await the drop.
            failure = std::current_exception();
        }
        if (answer) co_return HostAnswer{answer->status, QString::fromStdString(answer->text)};
        const LinkProblem problem = classifyLinkError(failure);
        // The program went away: nobody reads the answer, and the link did nothing wrong.
        if (cancel && cancel->isCancelled()) co_return linkProblemAnswer(problem);
        if (!self || m_disposed) co_return linkProblemAnswer(problem);
        // Checked after cancellation and disposal, so neither of those is published as a link
        // problem.
        if (attempt == 2 || *reached || problem != LinkProblem::unreachable) {
            publish([problem](DeviceState& s) { s.problem = problem; });
            co_return linkProblemAnswer(problem);
        }
        // The channel is still null here if ensureConnection itself was what failed.
        auto dropping = connection().dropFailed(channel);
        co_await std::move(dropping);
        if (!self || m_disposed) co_return linkProblemAnswer(problem);
    }
}

QCoro::Task<> DeviceController::generateImage(QString id, QString prompt) {
    const Conversation* found = state().conversation(id);
    const QString trimmed = prompt.trimmed();
    // Nothing happens for an unknown conversation, one with a reply under way, or a prompt of only
    // white space.
    if (!found || state().sending.contains(id) || trimmed.isEmpty()) co_return;
    ChatMessage request{.role = QStringLiteral("user"), .text = trimmed, .at = ChatTime(QDateTime::currentDateTime())};
    request.kind = MessageKind::image;
    // A copy: the conversation found belongs to the state and is not edited in place. The new one
    // is handed to saveAndAnswer whole, with the prompt as its last message.
    std::vector<ChatMessage> messages = found->messages;
    messages.push_back(std::move(request));
    Conversation conversation = found->withMessages(std::move(messages));
    auto drawing = saveAndAnswer(std::move(conversation));
    co_await std::move(drawing);
}

// nullopt means the host accepted the switch. A link failure is also published in the state, while
// a refusal by status is only returned to the caller.
QCoro::Task<std::optional<LinkProblem>> DeviceController::switchModel(QString modelId, bool image) {
    QPointer self(this);
    Json body = Json::object();
    body["id"] = modelId.toStdString();
    body["vorblen_rid"] = newRequestId().toStdString();
    const std::string text = body.dump();
    const std::string method = image ? "image.select" : "model.select";
    std::function<QCoro::Task<ChatAnswer>(std::shared_ptr<HostChannel>)> once =
        [method, text](std::shared_ptr<HostChannel> channel) { return callHost(std::move(channel), method, text); };
    std::function<QCoro::Task<ChatAnswer>()> held = [this, once] { return withReconnect<ChatAnswer>(once); };
    std::optional<ChatAnswer> answer;
    std::optional<LinkProblem> problem;
    try {
        auto switching = holding<ChatAnswer>(held);
        answer = co_await std::move(switching);
    } catch (...) {
        if (!self) co_return LinkProblem::failed;
        problem = classifyLinkError(std::current_exception());
    }
    // Without a live controller the result is never success: even a switch the host answered with
    // 200 is reported as failed.
    if (!self || m_disposed) co_return problem ? problem : LinkProblem::failed;
    if (problem) {
        publish([&](DeviceState& s) { s.problem = *problem; });
        co_return problem;
    }
    // The info is refreshed whatever the status was, and before the result is returned. Afterwards
    // only locals are read, so the controller needs no further check.
    auto refreshing = refreshInfo();
    co_await std::move(refreshing);
    switch (answer->status) {
        case 200:
            co_return std::nullopt;
        case 403:
            co_return LinkProblem::modelSwitchNotAllowed;
        case 409:
            co_return LinkProblem::modelSwitchBusy;
        default:
            co_return LinkProblem::modelSwitchFailed;
    }
}

}  // namespace vorblen
