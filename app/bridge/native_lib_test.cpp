// Each case runs in a process of its own, so each may initialise the process-wide binding once.
#include "app/bridge/native_lib.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "app/bridge/reply_ports.h"
#include "app/bridge/wire_reader.h"
#include "app/bridge/wire_writer.h"
#include "app/core/errors.h"
#include "tests/support/qt_loop.h"
#include "tests/support/recording_ffi.h"
#include "tests/support/task_failure.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using test::RecordingLibrary;

// These numbers go in as the first argument of dispatchSync and dispatchAsync and select the
// library function to run, so they must match the library's own numbering. Here 34 takes an empty
// message and answers with 32 bytes, while 38 takes a password, a salt and an iteration count.
constexpr int32_t kNewStorageKey = 34;
constexpr int32_t kPasswordKey = 38;

// Names the library file outright, so init opens that path and describes it as "by open(path)"
// instead of searching the folders.
NativeLibOptions fromPath(const char* path) {
    return NativeLibOptions{QString::fromUtf8(path), nullptr};
}

// An argument buffer as the application fills one: library memory holding the message.
struct ArgumentBuffer {
    // Obtained from vecU8New and passed on with its capacity and length in the dispatch call. The
    // tests do not free it afterwards.
    uint8_t* data;
    int32_t capacity;
    int32_t length;
};

// Capacity is at least 8, so even an empty message gets a real allocation: "" gives capacity 8 and
// length 0, and the four-byte message below gives capacity 8 and length 4. Longer messages get
// exactly their size. Needs an initialised binding, since the memory comes from the loaded
// library.
ArgumentBuffer argumentBuffer(NativeBinding& binding, const std::string& message) {
    const auto capacity = static_cast<int32_t>(std::max<size_t>(8, message.size()));
    uint8_t* data = binding.vecU8New()(capacity);
    std::memcpy(data, message.data(), message.size());
    return {data, capacity, static_cast<int32_t>(message.size())};
}

// Derives the 32-byte key directly with OpenSSL, giving the asynchronous call's answer something
// to be compared with that did not pass through the bridge.
std::string libraryPbkdf2Sha256(const std::string& password, const std::string& salt, int iterations) {
    std::string key(32, '\0');
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                      EVP_sha256(), 32, reinterpret_cast<unsigned char*>(key.data()));
    return key;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Covers the whole path against the real library: init, hash check, one synchronous call and one
// asynchronous call whose answer must be delivered on the main thread.
TEST(NativeLib, TheRealLibraryPassesTheHashAndAnswersRawCallsOnTheMainLoop) {
    NativeLib& lib = NativeLib::instance();
    test::runTask(lib.init(fromPath(VORBLEN_FFI_LIBRARY)));
    ASSERT_TRUE(lib.isInitialized());
    NativeBinding& binding = lib.binding();
    EXPECT_EQ(binding.contentHash()(), kExpectedContentHash);
    EXPECT_EQ(lib.description().toStdString(), std::string("by open(") + VORBLEN_FFI_LIBRARY + ")");

    // Synchronous: an empty argument message, the result read in place and given back.
    const ArgumentBuffer none = argumentBuffer(binding, "");
    // The result comes back as a pointer and length into library memory. The message is parsed
    // through a view over that memory, without copying it first.
    const VorblenSyncResult result = binding.dispatchSync()(kNewStorageKey, none.data, none.capacity, none.length);
    const ResultMessage message =
        readResultMessage(std::string_view(reinterpret_cast<const char*>(result.ptr), static_cast<size_t>(result.len)));
    EXPECT_EQ(message.action, ResultAction::success);
    EXPECT_EQ(decodePayload<&WireReader::bytes>(message.payload).size(), 32u);
    // Must stay after the last use of the message, because the parsed bytes lie in the memory
    // released here.
    binding.freeSyncResult()(result);

    // Asynchronous, on the library's worker pool: the answer comes back through a one-shot port.
    const std::string salt(16, '\x5A');
    // The fields have no names on the wire, so their order and types are the contract: password as
    // text, salt as bytes, iterations as u32. The same three values go to the OpenSSL helper
    // below.
    WireWriter args;
    args.text("correct horse").bytes(salt).u32(1000);
    std::optional<std::string> answer;
    bool onMainThread = false;
    // The handler copies the bytes into a string because the view is not to be relied on once the
    // handler returns. It also records the thread it runs on, as the work itself happens on a pool
    // thread.
    const int64_t port = ReplyPorts::instance().openOnce([&](std::string_view bytes) {
        answer.emplace(bytes);
        onMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
    });
    const ArgumentBuffer request = argumentBuffer(binding, args.message());
    binding.dispatchAsync()(kPasswordKey, port, request.data, request.capacity, request.length);
    // Spinning the loop is what lets the posted answer be delivered. This is an ASSERT because the
    // optional is dereferenced below.
    ASSERT_TRUE(test::spinUntil([&] { return answer.has_value(); }));
    EXPECT_TRUE(onMainThread);
    const ResultMessage reply = readResultMessage(*answer);
    ASSERT_EQ(reply.action, ResultAction::success);
    EXPECT_EQ(decodePayload<&WireReader::bytes>(reply.payload), libraryPbkdf2Sha256("correct horse", salt, 1000));
    // Nobody closed the port by hand: a port from openOnce closes itself once its message has
    // arrived.
    EXPECT_FALSE(ReplyPorts::instance().isOpen(port));
}

// Even when the library posts during the dispatch call, the handler must wait for a later turn of
// the loop. Callers can then finish their own bookkeeping before an answer arrives.
TEST(NativeLib, AnAsyncRequestThatFailsToDecodeIsAnsweredFromTheLoopNotInline) {
    NativeLib& lib = NativeLib::instance();
    test::runTask(lib.init(fromPath(VORBLEN_FFI_LIBRARY)));
    NativeBinding& binding = lib.binding();

    std::optional<std::string> answer;
    const int64_t port = ReplyPorts::instance().openOnce([&](std::string_view bytes) { answer.emplace(bytes); });
    // The library posts the panic from inside dispatch_async, on this thread.
    const ArgumentBuffer truncated = argumentBuffer(binding, std::string("\x05\x00\x00\x00", 4));
    // The message is four bytes that read as a little-endian length of 5 with no text after them,
    // so decoding runs out of input.
    binding.dispatchAsync()(kPasswordKey, port, truncated.data, truncated.capacity, truncated.length);
    // No loop turn has happened between the dispatch and this check, so a value here could only
    // come from an inline call of the handler.
    EXPECT_FALSE(answer.has_value()) << "delivered while the caller was still inside dispatch_async";

    ASSERT_TRUE(test::spinUntil([&] { return answer.has_value(); }));
    const ResultMessage reply = readResultMessage(*answer);
    EXPECT_EQ(reply.action, ResultAction::panic);
    EXPECT_TRUE(contains(decodePayload<&WireReader::text>(reply.payload), "failed to fill whole buffer"));
}

// The hash is a signed 32-bit value compared bit for bit. The matching pattern 0x8B45B23D is
// 2336600637 unsigned, which minus 2^32 gives the -1958366659 expected in the error text.
TEST(NativeLib, OnlyTheTablesBitPatternPassesTheHashCheckAndAMismatchStopsThere) {
    const RecordingLibrary recording(VORBLEN_RECORDING_FFI);
    NativeLib& lib = NativeLib::instance();
    struct Case {
        const char* name;
        int32_t hash;
    };
    // Each near miss targets one way of comparing wrongly. For example, 0x8B45B23C differs in the
    // lowest bit and reads as -1958366660, while 0x0B45B23D lacks the top bit and reads as
    // 189116989.
    const Case mismatches[] = {
        {"zero", 0},
        {"one bit off", static_cast<int32_t>(0x8B45B23Cu)},
        {"bytes reversed", static_cast<int32_t>(0x3DB2458Bu)},
        {"the sign dropped", static_cast<int32_t>(0x0B45B23Du)},
    };
    for (const auto& c : mismatches) {
        SCOPED_TRACE(c.name);
        recording.setContentHash(c.hash);
        const std::string text = test::failureText<StateError>(lib.init(fromPath(VORBLEN_RECORDING_FFI)));
        const std::string expected = "-1958366659";
        const std::string actual = std::to_string(c.hash);
        EXPECT_TRUE(contains(text, "Bad state: ")) << text;
        ASSERT_TRUE(contains(text, expected)) << text;
        // The parentheses make the search exact: a bare "0" could be found inside another number,
        // "(0)" could not.
        ASSERT_TRUE(contains(text, "(" + actual + ")")) << text;
        // Both positions were asserted to exist just above. Without that, a missing text would
        // yield npos and the comparison would mean nothing.
        EXPECT_LT(text.find(expected), text.find("(" + actual + ")")) << "the application's value comes first";
        EXPECT_FALSE(lib.isInitialized());
    }
    // Nothing after the check ran: no post function, no host API, no shutdown hook.
    EXPECT_EQ(recording.calls(), std::vector<std::string>(std::size(mismatches), "content_hash"));

    // The same instance now succeeds after four failures, so a hash mismatch does not use up the
    // single permitted init.
    recording.setContentHash(kExpectedContentHash);
    test::runTask(lib.init(fromPath(VORBLEN_RECORDING_FFI)));
    EXPECT_TRUE(lib.isInitialized());
}

// The symbol lookup happens after the hash check, so the recording shows content_hash and nothing
// later, and the instance stays uninitialised.
TEST(NativeLib, AMissingStorePostObjectIsAnArgumentErrorWithSymbolHintAndDescription) {
    const RecordingLibrary recording(VORBLEN_RECORDING_FFI_NO_POST);
    NativeLib& lib = NativeLib::instance();
    const std::string text = test::failureText<ArgumentError>(lib.init(fromPath(VORBLEN_RECORDING_FFI_NO_POST)));

    // Clears any earlier loader error, so the text read below belongs to the failed dlsym.
    dlerror();
    // RTLD_NOLOAD returns a handle to a library already in the process without loading it, so this
    // repeats the lookup on the same library that init used.
    EXPECT_EQ(dlsym(dlopen(VORBLEN_RECORDING_FFI_NO_POST, RTLD_NOW | RTLD_NOLOAD), "store_post_object"), nullptr);
    // Copied at once, because dlerror's buffer may be overwritten by the next loader call.
    const std::string loaderText = dlerror();  // the loader's own words for the missing symbol

    EXPECT_TRUE(contains(text, "Invalid argument(s): Failed to lookup symbol 'store_post_object': ")) << text;
    EXPECT_TRUE(contains(text, loaderText)) << text << "\nloader: " << loaderText;
    EXPECT_TRUE(contains(text, "\nThe native library may not have been loaded correctly.")) << text;
    EXPECT_TRUE(contains(text, std::string("\nIt was loaded by open(") + VORBLEN_RECORDING_FFI_NO_POST + ").")) << text;
    EXPECT_FALSE(lib.isInitialized());
    EXPECT_EQ(recording.calls(), std::vector<std::string>{"content_hash"});
}

TEST(NativeLib, ASecondInitFailsAndTheFirstBindingStays) {
    const RecordingLibrary recording(VORBLEN_RECORDING_FFI);
    NativeLib& lib = NativeLib::instance();
    test::runTask(lib.init(fromPath(VORBLEN_RECORDING_FFI)));
    // The address is kept to show later that the refused init did not replace the binding object.
    NativeBinding* first = &lib.binding();
    // The full start-up order: the hash is checked before anything else, the post function is
    // stored before the host API starts, and the shutdown callback is created last.
    const std::vector<std::string> steps = {"content_hash", "store_post_object(pointer)", "init_host_api(null)",
                                            "create_shutdown_callback"};
    EXPECT_EQ(recording.calls(), steps);

    // Names a different library from the first init, so any trace of the second attempt would show
    // in the description or in the list of loaded libraries.
    EXPECT_EQ(test::failureText<StateError>(lib.init(fromPath(VORBLEN_FFI_LIBRARY))),
              "Bad state: The native bridge must not be initialized twice");
    EXPECT_TRUE(lib.isInitialized());
    EXPECT_EQ(&lib.binding(), first);
    EXPECT_EQ(lib.description().toStdString(), std::string("by open(") + VORBLEN_RECORDING_FFI + ")");
    EXPECT_EQ(recording.calls(), steps) << "the second init touched the library";
    // A null handle means the real library is not loaded in this process. That holds only because
    // the cases that do load it run in other processes.
    EXPECT_EQ(dlopen(VORBLEN_FFI_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the second init loaded a library";
}

TEST(NativeLib, UseBeforeInitIsAStateErrorAndAllocatesNothing) {
    // A library is loaded (its hash was wrong), but the binding is not initialised.
    const RecordingLibrary recording(VORBLEN_RECORDING_FFI);
    recording.setContentHash(0);
    NativeLib& lib = NativeLib::instance();
    test::failureText<StateError>(lib.init(fromPath(VORBLEN_RECORDING_FFI)));

    struct Case {
        const char* name;
        // Wrapped in a function so that the throwing call runs inside the try block below, not
        // while the table is being built.
        std::function<void()> use;
    };
    // Each accessor must throw before the chained library call is reached. In the "binding" row,
    // for instance, vecU8New is never called, which the recording confirms at the end.
    const Case cases[] = {
        {"ensureInitialized", [&] { lib.ensureInitialized(); }},
        {"binding", [&] { lib.binding().vecU8New()(8); }},
        {"wire", [&] { lib.wire().retainHostServer()(1); }},
        {"api", [&] { (void)lib.api(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.use();
            ADD_FAILURE() << "no error";
        } catch (const StateError& error) {
            EXPECT_EQ(error.text(),
                      QStringLiteral("Bad state: The native bridge is not initialized: await NativeLib::init() first"));
        }
    }
    EXPECT_EQ(recording.calls(), std::vector<std::string>{"content_hash"});
}

// Follows a port from normal delivery through closing to shutdown. Once the hook has run, a post
// is refused with false and its bytes are not handed to free_posted_u8.
TEST(NativeLib, AfterTheShutdownHookPostsAreRefusedAndNothingArrives) {
    const RecordingLibrary recording(VORBLEN_RECORDING_FFI);
    NativeLib& lib = NativeLib::instance();
    test::runTask(lib.init(fromPath(VORBLEN_RECORDING_FFI)));
    ReplyPorts& ports = ReplyPorts::instance();

    std::vector<std::string> received;
    const int64_t port = ports.open([&](std::string_view message) { received.emplace_back(message); });
    // The explicit length of 2 is needed because the first byte is zero and would otherwise end
    // the string.
    ASSERT_TRUE(recording.post(port, std::string("\x00\x2A", 2)));
    ASSERT_TRUE(test::spinUntil([&] { return received.size() == 1; }));
    EXPECT_EQ(received.front(), std::string("\x00\x2A", 2));
    EXPECT_EQ(recording.count("free_posted_u8"), 1u) << "taken bytes are given back once, after reading";

    ports.close(port);
    EXPECT_FALSE(recording.post(port, "closed"));

    // Left open on purpose: the refusals below must come from the shutdown, not from a closed
    // port.
    const int64_t open = ports.open([&](std::string_view message) { received.emplace_back(message); });
    NativeLib::runShutdownHookForTesting();
    EXPECT_EQ(recording.count("shutdown(null)"), 1u);
    NativeLib::runShutdownHookForTesting();
    EXPECT_EQ(recording.count("shutdown(null)"), 1u) << "the hook runs once";

    VorblenPostedMessage direct{nullptr, 0};
    uint8_t byte = 0;
    // Points at a local byte, so the message is well formed and the refusal cannot be blamed on an
    // empty one. The call goes straight to the post function, bypassing the library's own check.
    direct.ptr = &byte;
    direct.len = 1;
    EXPECT_FALSE(ReplyPorts::postToInstance(open, &direct)) << "our post function after shutdown";
    EXPECT_FALSE(recording.post(open, "after the end")) << "the library after its shutdown callback";
    // Gives a wrongly queued message time to arrive before the counts are checked; both must still
    // be 1 from the first delivery.
    test::spinFor(20ms);
    EXPECT_EQ(received.size(), 1u);
    EXPECT_EQ(recording.count("free_posted_u8"), 1u);
}

// The development search, file by file; only the variant configured is in the application.
TEST(NativeLib, TheSearchPrefersTheDevelopmentFoldersOnlyInDevelopmentBuilds) {
    QTemporaryDir work, overrideDir, emptyOverride, beside;
    ASSERT_TRUE(work.isValid() && overrideDir.isValid() && emptyOverride.isValid() && beside.isValid());
    const QString name = QString::fromLatin1(kNativeLibraryFileName);
    ASSERT_TRUE(QDir(work.path()).mkpath(QStringLiteral("build/bin")));
    // Empty files are enough, since the search looks for existence and loads nothing. The fourth
    // folder, emptyOverride, deliberately gets no file.
    for (const QString& folder : {work.filePath(QStringLiteral("build/bin")), overrideDir.path(), beside.path()}) {
        QFile file(QDir(folder).filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const QString devCopy = QDir(work.filePath(QStringLiteral("build/bin"))).filePath(name);
    const QString overrideCopy = QDir(overrideDir.path()).filePath(name);
    const QString besideCopy = QDir(beside.path()).filePath(name);
    const QString missing = QDir(emptyOverride.path()).filePath(name);

    struct Case {
        const char* name;
        LibraryLocation found;
        QString path;
        QString description;
    };
    // Both template variants are called directly, so one build covers both. In the third row
    // build/bin does hold a copy, yet it is passed over: an override replaces that folder even
    // when the override lacks the file, and the description names the path that was tried.
    const Case cases[] = {
        {"a copy in build/bin under the working directory wins",
         locateNativeLibrary<true>({}, work.path(), beside.path()), devCopy,
         QStringLiteral("by open(%1)").arg(devCopy)},
        {"the override folder replaces build/bin",
         locateNativeLibrary<true>(overrideDir.path(), work.path(), beside.path()), overrideCopy,
         QStringLiteral("by open(%1)").arg(overrideCopy)},
        {"an override folder without the file falls back beside the executable",
         locateNativeLibrary<true>(emptyOverride.path(), work.path(), beside.path()), besideCopy,
         QStringLiteral("by open(%1) (tried %2: it does not exist)").arg(besideCopy, missing)},
        {"a shipped build looks beside the executable only",
         locateNativeLibrary<false>(overrideDir.path(), work.path(), beside.path()), besideCopy,
         QStringLiteral("by open(%1)").arg(besideCopy)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.found.path, c.path);
        EXPECT_EQ(c.found.description, c.description);
    }
}

// A copy of the recording library under `folder`, as the file the application looks for.
QString placeLibraryCopy(const QString& folder) {
    QDir().mkpath(folder);
    const QString path = QDir(folder).filePath(QString::fromLatin1(kNativeLibraryFileName));
    // QFile::copy does not overwrite, so the target folder must not already hold a file of that
    // name. A real copy at its own path lets the tests tell which one was loaded.
    EXPECT_TRUE(QFile::copy(QString::fromUtf8(VORBLEN_RECORDING_FFI), path));
    return path;
}

TEST(NativeLib, InitLoadsTheCopyInTheBuildOutputFolderUnderTheWorkingDirectory) {
    if (!NativeLib::developmentSearch()) GTEST_SKIP() << "built without VORBLEN_DEV_LIBRARY_SEARCH";
    QTemporaryDir work, beside;
    const QString devCopy = placeLibraryCopy(work.filePath(QStringLiteral("build/bin")));
    // A decoy: it is present and loadable, so picking build/bin shows precedence rather than lack
    // of choice.
    placeLibraryCopy(beside.path());
    // An override left in the environment would replace build/bin and change the outcome.
    qunsetenv(kNativeLibraryDirVariable);
    const QString before = QDir::currentPath();
    // The default search starts from the working directory, which belongs to the whole process. It
    // is therefore restored only after init has finished.
    ASSERT_TRUE(QDir::setCurrent(work.path()));
    NativeLib& lib = NativeLib::instance();
    lib.setExecutableDirForTesting(beside.path());

    test::runTask(lib.init());
    QDir::setCurrent(before);
    EXPECT_EQ(lib.description(), QStringLiteral("by open(%1)").arg(devCopy));
    // Opening the recording on the same path reaches the copy already loaded, whose log still
    // holds the one hash call made by init.
    EXPECT_EQ(RecordingLibrary(devCopy.toStdString()).count("content_hash"), 1u);
    // The copy beside the executable must not have been loaded at all, not even tried and dropped.
    EXPECT_EQ(dlopen(QDir(beside.path()).filePath(QString::fromLatin1(kNativeLibraryFileName)).toUtf8().constData(),
                     RTLD_NOW | RTLD_NOLOAD),
              nullptr);
}

TEST(NativeLib, InitWithAnOverrideFolderWithoutTheFileLoadsTheCopyBesideTheExecutable) {
    if (!NativeLib::developmentSearch()) GTEST_SKIP() << "built without VORBLEN_DEV_LIBRARY_SEARCH";
    QTemporaryDir work, overrideDir, beside;
    placeLibraryCopy(work.filePath(QStringLiteral("build/bin")));  // the override replaces this folder
    const QString besideCopy = placeLibraryCopy(beside.path());
    // Points at an existing folder without the library. The variable has to stay set until init
    // completes, because the search reads it then.
    qputenv(kNativeLibraryDirVariable, overrideDir.path().toUtf8());
    const QString before = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(work.path()));
    NativeLib& lib = NativeLib::instance();
    lib.setExecutableDirForTesting(beside.path());

    test::runTask(lib.init());
    QDir::setCurrent(before);
    qunsetenv(kNativeLibraryDirVariable);
    EXPECT_EQ(lib.description(),
              QStringLiteral("by open(%1) (tried %2: it does not exist)")
                  .arg(besideCopy, QDir(overrideDir.path()).filePath(QString::fromLatin1(kNativeLibraryFileName))));
    EXPECT_EQ(RecordingLibrary(besideCopy.toStdString()).count("content_hash"), 1u);
}

// Needs no skip for shipped builds: the override and the executable folder are the same empty
// directory, so either search ends at the same missing path.
TEST(NativeLib, AFileThatCannotBeOpenedFailsWithTheLoadersText) {
    QTemporaryDir beside;
    NativeLib& lib = NativeLib::instance();
    lib.setExecutableDirForTesting(beside.path());
    qputenv(kNativeLibraryDirVariable, beside.path().toUtf8());
    const std::string text = test::failureText<ArgumentError>(lib.init());
    qunsetenv(kNativeLibraryDirVariable);
    const std::string path = QDir(beside.path()).filePath(QString::fromLatin1(kNativeLibraryFileName)).toStdString();
    EXPECT_TRUE(contains(text, "Failed to load dynamic library '" + path + "': ")) << text;
    // This wording comes from the Linux loader, so the check shows that its text is passed through
    // to the error.
    EXPECT_TRUE(contains(text, "cannot open shared object file")) << text;
    EXPECT_FALSE(lib.isInitialized());
}

}  // namespace
}  // namespace vorblen
