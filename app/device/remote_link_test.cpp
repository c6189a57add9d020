/*
 * Runs the link against scripted parts and checks what it answers, what is left in the secret
 * store and how many writes that took. ScriptedChannel plays the host for sync, ScriptedBoard
 * plays the address board for resolve, and MemorySecretStore holds entries that the tests seed
 * before the call. Records are sealed by the real library, so the resolve tests load it first and
 * give one fixed time to the link, the lookup keys and the seals. runTask drives a task to its
 * end; spinUntil is used where a resolve must be caught halfway.
 */
#include "app/device/remote_link.h"

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/bridge/native_exception.h"
#include "app/bridge/native_lib.h"
#include "app/bridge/net.h"
#include "app/bridge/remote.h"
#include "app/core/app_scope.h"
#include "app/core/async/completer.h"
#include "app/core/errors.h"
#include "app/core/hex.h"
#include "app/device/host_channel.h"
#include "app/net/address_board.h"
#include "app/net/remote_net_failure.h"
#include "tests/support/memory_secret_store.h"
#include "tests/support/qt_loop.h"
#include "tests/support/real_native_lib.h"

namespace vorblen {
namespace {

using test::MemorySecretStore;
using Operation = MemorySecretStore::Operation;

const QString kHost = QString(64, QLatin1Char('a'));
// Its digits are all 1 and look the same in either case, so the upper-case rows need the other
// ticket.
const std::string kTicket(32, '\x11');
const std::string kOtherTicket(32, '\xab');  // digits with letters

// Answers "remote.ticket" with what the test scripted, or fails the call.
class ScriptedChannel final : public HostChannel {
public:
    explicit ScriptedChannel(ChatAnswer answer) : m_answer(std::move(answer)) {}
    static std::shared_ptr<ScriptedChannel> failing() {
        auto channel = std::make_shared<ScriptedChannel>(ChatAnswer{});
        channel->m_fails = true;
        return channel;
    }

    QCoro::Task<ChatAnswer> call(const HostCall& call) override {
        // Noted before the failure, so asked also counts calls that fail.
        m_asked.push_back(std::string(call.method) + " " + std::string(call.body));
        if (m_fails) throw NativeException(QStringLiteral("connection:closed"));
        auto answer = m_answer;  // co_return would move the member out
        co_return answer;
    }
    Stream<ChatChunk> chatStream(std::string_view, bool) override { return StreamProducer<ChatChunk>().stream(); }
    QCoro::Task<> close() override { co_return; }
    bool isClosed() override { return false; }

    const std::vector<std::string>& asked() const { return m_asked; }

private:
    ChatAnswer m_answer;
    bool m_fails = false;
    std::vector<std::string> m_asked;
};

// hexOf gives two lower-case digits a byte, so 32 bytes make the 64 digits the link accepts.
std::string ticketBody(const std::string& ticket) {
    return "{\"ticket\":\"" + hexOf(ticket).toStdString() + "\"}";
}

// Midday of a day long past: every time the library sees is an argument, and no sequence here
// crosses into another day.
constexpr int64_t kNow = 20'000 * int64_t{86'400} + 43'200;

RemoteClock fixedClock(int64_t seconds) {
    return [seconds] { return std::chrono::system_clock::time_point(std::chrono::seconds(seconds)); };
}

// Seeds the two entries, syncs once against a scripted answer and compares the entries afterwards.
// An unusable 200 answer must behave like a 500: the stored ticket stays and decides the result.
TEST(RemoteLink, SyncKeepsTheHostsTicket) {
    struct Case {
        const char* name;
        std::optional<std::string> storedTicket;
        std::optional<std::string> storedSequence;
        ChatAnswer answer;
        bool stored;  // the answer
        std::optional<std::string> ticketAfter;
        std::optional<std::string> sequenceAfter;
        // Neither the seeding nor removals count: the row for a new ticket also drops the sequence
        // and still has 1.
        int writes;
    };
    // Well formed but for its case, so a refusal can only come from the lower-case rule.
    const std::string upper = "{\"ticket\":\"" + hexOf(kOtherTicket).toUpper().toStdString() + "\"}";
    const Case cases[] = {
        {"a first ticket", std::nullopt, std::nullopt, {200, ticketBody(kTicket)}, true, kTicket, std::nullopt, 1},
        {"the same ticket again", kTicket, "150", {200, ticketBody(kTicket)}, true, kTicket, "150", 0},
        {"a new ticket replaces the old and its sequence",
         kTicket,
         "150",
         {200, ticketBody(kOtherTicket)},
         true,
         kOtherTicket,
         std::nullopt,
         1},
        {"upper-case digits keep the old ticket", kTicket, "150", {200, upper}, true, kTicket, "150", 0},
        {"upper-case digits without a ticket",
         std::nullopt,
         std::nullopt,
         {200, upper},
         false,
         std::nullopt,
         std::nullopt,
         0},
        {"malformed JSON", kTicket, "150", {200, "{\"ticket\":"}, true, kTicket, "150", 0},
        {"not an object",
         kTicket,
         std::nullopt,
         {200, "[\"" + hexOf(kOtherTicket).toStdString() + "\"]"},
         true,
         kTicket,
         std::nullopt,
         0},
        {"a ticket that is not text", kTicket, std::nullopt, {200, "{\"ticket\":17}"}, true, kTicket, std::nullopt, 0},
        {"63 digits",
         kTicket,
         std::nullopt,
         {200, "{\"ticket\":\"" + std::string(63, '1') + "\"}"},
         true,
         kTicket,
         std::nullopt,
         0},
        {"404: remote access is off", kTicket, "150", {404, "{}"}, false, std::nullopt, std::nullopt, 0},
        {"404 without a ticket", std::nullopt, std::nullopt, {404, "{}"}, false, std::nullopt, std::nullopt, 0},
        {"500 changes nothing", kTicket, "150", {500, ticketBody(kOtherTicket)}, true, kTicket, "150", 0},
        {"500 with a damaged ticket",
         std::string(31, '\x11'),
         std::nullopt,
         {500, "{}"},
         false,
         std::string(31, '\x11'),
         std::nullopt,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto secrets = std::make_shared<MemorySecretStore>();
        if (c.storedTicket) secrets->setText(remoteTicketEntry(kHost), encodeSecretText(*c.storedTicket));
        if (c.storedSequence) secrets->setText(remoteSequenceEntry(kHost), encodeSecretText(*c.storedSequence));
        // sync uses neither board nor clock, so any will do.
        RemoteLink link(secrets, std::make_shared<DhtAddressBoard>(), fixedClock(0));
        auto channel = std::make_shared<ScriptedChannel>(c.answer);
        EXPECT_EQ(test::runTask(link.sync(channel, kHost)), c.stored);
        EXPECT_EQ(channel->asked(), std::vector<std::string>{"remote.ticket {}"});
        EXPECT_EQ(secrets->value(remoteTicketEntry(kHost)), c.ticketAfter);
        EXPECT_EQ(secrets->value(remoteSequenceEntry(kHost)), c.sequenceAfter);
        EXPECT_EQ(secrets->writeCount(), c.writes);
        // A later read must agree with sync; the 31-byte entry is still stored but reads as none.
        EXPECT_EQ(test::runTask(link.ticket(kHost)).has_value(), c.stored);
    }
}

// The rows make sync fail at its read, its write and its two kinds of removal; none of these may
// be turned into a plain false.
TEST(RemoteLink, SecretStoreAndCallFailuresPropagate) {
    struct Case {
        const char* name;
        Operation failing;
        ChatAnswer answer;
    };
    const Case cases[] = {
        {"reading the stored ticket", Operation::Read, {200, ticketBody(kTicket)}},
        {"writing the new ticket", Operation::Write, {200, ticketBody(kTicket)}},
        {"deleting on 404", Operation::Remove, {404, "{}"}},
        {"deleting the old sequence", Operation::Remove, {200, ticketBody(kTicket)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto secrets = std::make_shared<MemorySecretStore>();
        // Differs from the answered ticket. With the same one sync would return before it writes
        // or removes, and those rows would not fail.
        secrets->setText(remoteTicketEntry(kHost), encodeSecretText(kOtherTicket));
        // Remove serves two rows: on 404 it fails at the ticket, on 200 at the old sequence after
        // the new ticket is written.
        secrets->failOn(c.failing, SecretStoreError::Kind::Denied);
        RemoteLink link(secrets, std::make_shared<DhtAddressBoard>(), fixedClock(0));
        auto channel = std::make_shared<ScriptedChannel>(c.answer);
        EXPECT_THROW(test::runTask(link.sync(channel, kHost)), SecretStoreError);
    }
    auto secrets = std::make_shared<MemorySecretStore>();
    RemoteLink link(secrets, std::make_shared<DhtAddressBoard>(), fixedClock(0));
    EXPECT_THROW(test::runTask(link.sync(ScriptedChannel::failing(), kHost)), NativeException);
    secrets->failOn(Operation::Read);
    EXPECT_THROW(test::runTask(link.ticket(kHost)), SecretStoreError);
    // resolve fails on its first read, the ticket, before it gets to the board.
    EXPECT_THROW(test::runTask(link.resolve(kHost)), SecretStoreError);
    // Cleared so that the last failure comes from the removal alone.
    secrets->clearFailure(Operation::Read);
    secrets->failOn(Operation::Remove);
    EXPECT_THROW(test::runTask(link.forget(kHost)), SecretStoreError);
}

TEST(RemoteLink, ForgetDeletesBothEntries) {
    auto secrets = std::make_shared<MemorySecretStore>();
    secrets->setText(remoteTicketEntry(kHost), encodeSecretText(kTicket));
    secrets->setText(remoteSequenceEntry(kHost), encodeSecretText("9"));
    RemoteLink link(secrets, std::make_shared<DhtAddressBoard>(), fixedClock(0));
    test::runTask(link.forget(kHost));
    EXPECT_EQ(secrets->size(), 0u);
}

TEST(RemoteLink, ItsProviderReadsTheStoreTheBoardAndTheClockOfTheScope) {
    AppScope scope;
    auto secrets = std::make_shared<MemorySecretStore>();
    secrets->setText(remoteTicketEntry(kHost), encodeSecretText(kTicket));
    // Set before the link is read, since building the link takes the store from the scope.
    scope.overrideWithValue<SecretStore>(secretStoreProvider, secrets);
    RemoteLink& link = scope.read(remoteLinkProvider);
    EXPECT_EQ(test::runTask(link.ticket(kHost)), kTicket);
    // Building the link asked for its board and clock, though ticket itself uses neither.
    EXPECT_TRUE(scope.isBuilt(addressBoardProvider));
    EXPECT_TRUE(scope.isBuilt(remoteClockProvider));
    const auto before = std::chrono::system_clock::now();
    // Compared with a time taken just before; a fixed clock set in the past would fail.
    EXPECT_GE(scope.read(remoteClockProvider)(), before) << "the system clock by default";
}

// A board whose lookups answer what the test put under each key; a key may be held back until
// the test lets it go.
class ScriptedBoard final : public AddressBoard {
public:
    // An entry without fields means nothing found. {fresh} sets the record, {{}, text} the
    // failure, and a hold delays either.
    struct Entry {
        std::optional<RemoteSealed> record = {};
        std::optional<QString> failure = {};  // a native text
        std::optional<Completer<void>> hold = {};
    };

    QCoro::Task<> publish(RemoteSealed) override { co_return; }
    QCoro::Task<std::optional<RemoteSealed>> lookup(std::string key) override {
        // Noted before any wait, so looked shows lookups that have started, answered or not.
        looked.push_back(key);
        // A copy: a test may put another entry under the key while this lookup is held, and this
        // one still answers with the old. An unknown key gives an empty entry.
        Entry entry = entries[key];
        if (entry.hold) {
            auto held = entry.hold->future();
            co_await std::move(held);
        }
        if (entry.failure) throw NativeException(*entry.failure);
        co_return entry.record;
    }
    void stop() override {}

    std::map<std::string, Entry> entries;
    std::vector<std::string> looked;
};

// A host's master and a device's ticket, with records sealed by the real library.
struct RemoteHostKeys {
    // Members are initialised in the order they stand, so ticket must come after the keys and the
    // master it is made from.
    IdentityKeys host = generateIdentity();
    IdentityKeys device = generateIdentity();
    std::string master = remoteNewMaster();
    std::string ticket = remoteTicket({.master = master, .hostKey = host.publicKey, .deviceKey = device.publicKey});

    // The order of addresses becomes the order of candidates, which the resolve tests expect back.
    RemoteSealed seal(const std::vector<std::string>& addresses, int64_t sequence, int64_t now) const {
        std::vector<RemoteCandidate> candidates;
        for (const auto& address : addresses) candidates.push_back({RemoteCandidateKind::ipv6Direct, address});
        // Expires three hours after now, whatever the sequence, so an older sequence does not make
        // an expired record.
        return remoteSeal({.ticket = ticket, .candidates = candidates, .expiry = now + 10'800, .sequence = sequence});
    }
};

// Puts a record, a failure or nothing under each of the two keys. Whatever stops the first from
// opening, the second must get its turn, and when a record is taken the stored sequence must end
// up as its own.
TEST(RemoteLink, ResolveTakesTheFirstRecordThatOpensInKeyOrder) {
    test::initRealNativeLib();
    const int64_t now = kNow;
    const RemoteHostKeys keys;
    const std::vector<std::string> lookupKeys = remoteLookupKeys(keys.ticket, now);
    ASSERT_EQ(lookupKeys.size(), 2u);
    const std::vector<std::string> today = {"[2a02:898:1::20]:4433", "198.20.0.2:4433"};
    const std::vector<std::string> yesterday = {"[2a02:898:1::21]:4433"};
    const RemoteSealed fresh = keys.seal(today, now, now);
    // Sequence 1,728,043,200 less 86,400, so 1,727,956,800; its different address tells which
    // record was taken.
    const RemoteSealed older = keys.seal(yesterday, now - 86'400, now);
    // Same addresses and sequence as fresh, sealed for another ticket. If it opened, today's
    // addresses would come back and not yesterday's.
    const RemoteSealed foreign = RemoteHostKeys().seal(today, now, now);

    using Entry = ScriptedBoard::Entry;
    struct Case {
        const char* name;
        Entry first;
        Entry second;
        // Text and not a number, so that a row can store "12x".
        std::optional<std::string> sequenceBefore;
        std::vector<std::string> addresses;
        std::optional<std::string> sequenceAfter;
        int writes;
    };
    const std::string nowText = std::to_string(now);
    const std::string olderText = std::to_string(now - 86'400);
    const Case cases[] = {
        {"today's record", {fresh}, {older}, std::nullopt, today, nowText, 1},
        {"the first lookup fails, the second key's record opens",
         {{}, QStringLiteral("dht:timeout")},
         {older},
         std::nullopt,
         yesterday,
         olderText,
         1},
        {"nothing under the first key", {}, {older}, olderText, yesterday, olderText, 0},
        {"a record of another ticket is skipped", {foreign}, {older}, std::nullopt, yesterday, olderText, 1},
        {"a higher sequence is stored", {fresh}, {}, olderText, today, nowText, 1},
        {"an equal sequence opens and is not rewritten", {fresh}, {}, nowText, today, nowText, 0},
        {"below the floor the library refuses it", {older}, {}, nowText, {}, nowText, 0},
        {"an unparsable sequence reads as none", {fresh}, {}, "12x", today, nowText, 1},
        {"both lookups fail",
         {{}, QStringLiteral("dht:bootstrap")},
         {{}, QStringLiteral("dht:busy")},
         std::nullopt,
         {},
         std::nullopt,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto secrets = std::make_shared<MemorySecretStore>();
        secrets->setText(remoteTicketEntry(kHost), encodeSecretText(keys.ticket));
        if (c.sequenceBefore) secrets->setText(remoteSequenceEntry(kHost), encodeSecretText(*c.sequenceBefore));
        auto board = std::make_shared<ScriptedBoard>();
        // The test decides which key a record lies under, so a row can put older under the first
        // key and meet the floor there.
        board->entries[lookupKeys[0]] = c.first;
        board->entries[lookupKeys[1]] = c.second;
        RemoteLink link(secrets, board, fixedClock(now));
        EXPECT_EQ(test::runTask(link.resolve(kHost)), c.addresses);
        // The second key is asked even when the first record opens, as the lookups start together.
        EXPECT_EQ(board->looked, lookupKeys) << "every key looked up, in order";
        EXPECT_EQ(secrets->value(remoteSequenceEntry(kHost)), c.sequenceAfter);
        EXPECT_EQ(secrets->writeCount(), c.writes);
    }
}

// Checks two things: no usable ticket means no lookup, and the second lookup does not wait for the
// first.
TEST(RemoteLink, ResolveStartsEveryLookupBeforeWaitingAndNeedsATicket) {
    test::initRealNativeLib();
    const int64_t now = kNow;
    const RemoteHostKeys keys;
    const std::vector<std::string> lookupKeys = remoteLookupKeys(keys.ticket, now);
    auto secrets = std::make_shared<MemorySecretStore>();
    auto board = std::make_shared<ScriptedBoard>();
    RemoteLink link(secrets, board, fixedClock(now));

    secrets->setText(remoteTicketEntry(kHost), encodeSecretText(keys.ticket.substr(0, 31)));
    EXPECT_EQ(test::runTask(link.resolve(kHost)), std::vector<std::string>{});
    EXPECT_TRUE(board->looked.empty()) << "a damaged ticket never reaches the board";

    secrets->setText(remoteTicketEntry(kHost), encodeSecretText(keys.ticket));
    Completer<void> first;
    // The completer in the entry is a copy of first, and completing first must release the lookup
    // that waits on it.
    board->entries[lookupKeys[0]] = {.record = keys.seal({"[2a02:898:1::20]:4433"}, now, now), .hold = first};
    auto resolving = link.resolve(kHost);
    // With lookups run one after another the count would stay at 1, as the first is still held.
    EXPECT_TRUE(test::spinUntil([&] { return board->looked.size() == 2; })) << "the second before the first answered";
    first.complete();
    EXPECT_EQ(test::runTask(std::move(resolving)), std::vector<std::string>{"[2a02:898:1::20]:4433"});
}

// Two overlapping resolves: the later one read the floor before the other raised it. Its record
// still opens (above the floor it read) but must not lower the stored value.
TEST(RemoteLink, OverlappingResolvesNeverLowerTheStoredSequence) {
    test::initRealNativeLib();
    const int64_t now = kNow;
    const RemoteHostKeys keys;
    const std::vector<std::string> lookupKeys = remoteLookupKeys(keys.ticket, now);
    auto secrets = std::make_shared<MemorySecretStore>();
    secrets->setText(remoteTicketEntry(kHost), encodeSecretText(keys.ticket));
    // The floor both resolves start from, 1,728,043,100; the held record's sequence,
    // 1,728,043,150, lies above it.
    secrets->setText(remoteSequenceEntry(kHost), encodeSecretText(std::to_string(now - 100)));
    auto board = std::make_shared<ScriptedBoard>();
    Completer<void> held;
    board->entries[lookupKeys[0]] = {.record = keys.seal({"[2a02:898:1::20]:4433"}, now - 50, now), .hold = held};
    RemoteLink link(secrets, board, fixedClock(now));
    auto slow = link.resolve(kHost);
    // Both lookups under way means the sequence has been read, so slow keeps the old floor from
    // here on.
    ASSERT_TRUE(test::spinUntil([&] { return board->looked.size() == 2; }));

    // slow is not touched by this, as its lookup already copied its entry. The new one has no
    // hold, so the second resolve runs through.
    board->entries[lookupKeys[0]] = {.record = keys.seal({"[2a02:898:1::21]:4433"}, now, now)};
    EXPECT_EQ(test::runTask(link.resolve(kHost)), std::vector<std::string>{"[2a02:898:1::21]:4433"});
    EXPECT_EQ(secrets->value(remoteSequenceEntry(kHost)), std::to_string(now));

    held.complete();
    // Opened against 1,728,043,100 and accepted; raiseSequence then reads 1,728,043,200 and leaves
    // it.
    EXPECT_EQ(test::runTask(std::move(slow)), std::vector<std::string>{"[2a02:898:1::20]:4433"});
    EXPECT_EQ(secrets->value(remoteSequenceEntry(kHost)), std::to_string(now)) << "not lowered";
    EXPECT_EQ(secrets->writeCount(remoteSequenceEntry(kHost)), 1);
}

}  // namespace
}  // namespace vorblen
