// The storage and identity functions through the built libvorblen_ffi.so, checked against
// independent implementations: Debian's openssl command and node:crypto.
#include <algorithm>
#include <cctype>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/built_library.h"
#include "tests/support/child_process.h"
#include "tests/support/ffi_caller.h"
#include "tests/support/function_ids.h"
#include "tests/support/hex.h"
#include "tests/support/peers.h"
#include "tests/support/temp_dir.h"

namespace vorblen::test {
namespace {

// The ids of the application's table.

Answer call(int32_t id, net::ByteView args) {
    // Of the functions used here only password_key belongs to the asynchronous dispatcher. Sent to
    // the other one, an id is answered with "unknown function id", so the choice matters.
    return id == fn::password_key ? built_library().call_async(id, args) : built_library().call_sync(id, args);
}

// The bytes of a successful call's one bytes value.
net::Bytes bytes_result(const Answer& answer) {
    EXPECT_EQ(answer.action, 0) << answer.text();
    // The EXPECT above does not stop the test, so a failed call must leave here before its error
    // text is decoded as a bytes value. Callers then see an empty result.
    if (answer.action != 0) return {};
    ResultDecoder decoder(answer.payload);
    net::Bytes bytes = decoder.bytes();
    // A payload with bytes left after the value fails too, so each successful call checked through
    // here also proves the exact length of its message.
    EXPECT_TRUE(decoder.at_end());
    return bytes;
}

// Builds data that looks like a sealed file only by its first four bytes and its length. The rest
// is filler that cannot authenticate, and a length below four cuts the magic short.
net::Bytes with_magic(const char* magic, size_t length) {
    net::Bytes buffer(length, 0x5a);
    std::copy(magic, magic + std::min<size_t>(4, length), buffer.begin());
    return buffer;
}

net::Bytes bytes_of(std::string_view text) {
    return net::Bytes(text.begin(), text.end());
}

// "AB:CD:..." as openssl prints a key, in lower-case hex without colons.
std::string openssl_key(const std::vector<std::string>& args) {
    // Both derivations are compared at 32 bytes with SHA-256. The caller passes its own options
    // and, as the last element, the algorithm name, which the kdf command expects after the
    // options.
    std::vector<std::string> argv = {"openssl", "kdf", "-keylen", "32", "-kdfopt", "digest:SHA256"};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult result = run_process(argv);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::string out;
    for (char ch : result.out) {
        // Keeps hex digits only, which drops the colons and the final newline: "AB:CD" becomes
        // "abcd". The cast matters because isxdigit is undefined for negative char values.
        if (std::isxdigit(static_cast<unsigned char>(ch))) out += static_cast<char>(std::tolower(ch));
    }
    return out;
}

const net::Bytes kKey(32, 0x11);

// Each row holds a request and the complete expected answer, so the action byte, the payload and
// its length are all compared at once. Action 0 carries a value and action 1 an error text.
TEST(StorageFunctions, EdgeCases) {
    struct Case {
        const char* name;
        int32_t id;
        ArgEncoder args;
        ArgEncoder answer;  // action byte and payload
    };
    std::vector<Case> cases;
    const auto add = [&](const char* name, int32_t id, const ArgEncoder& args, const ArgEncoder& answer) {
        cases.push_back({name, id, args, answer});
    };
    // The shortest recognised lengths are 64 bytes for VBN2 and 32 for VBN1, which is what each
    // format adds to empty content. One byte less reports version 0.
    const struct {
        const char* name;
        net::Bytes data;
        uint32_t version;
    } files[] = {
        {"63 bytes of VBN2", with_magic("VBN2", 63), 0},
        {"64 bytes of VBN2", with_magic("VBN2", 64), 2},
        {"32 bytes of VBN1", with_magic("VBN1", 32), 1},
        {"31 bytes of VBN1", with_magic("VBN1", 31), 0},
        {"empty", {}, 0},
    };
    // One table feeds both functions: is_sealed_file must be true exactly where
    // sealed_file_version is not 0.
    for (const auto& f : files) {
        add(f.name, fn::sealed_file_version, ArgEncoder().bytes(f.data), ArgEncoder().u8(0).u32(f.version));
        add(f.name, fn::is_sealed_file, ArgEncoder().bytes(f.data), ArgEncoder().u8(0).boolean(f.version != 0));
    }
    // The outer ArgEncoder makes a copy, because the chained calls work on a temporary that ends
    // with the return statement.
    const auto error = [](const char* text) { return ArgEncoder(ArgEncoder().u8(1).text(text)); };
    add("open 31 bytes", fn::open_file, ArgEncoder().bytes(kKey).text("l").bytes(with_magic("VBN1", 31)),
        error("format:"));
    add("open VBN2 shorter than 64 bytes", fn::open_file,
        ArgEncoder().bytes(kKey).text("l").bytes(with_magic("VBN2", 63)), error("format:"));
    // Forty bytes are long enough for VBN1, so the length is not what fails here. The next row
    // sends the same file under a 32-byte key and gets as far as "open:", which shows that "key:"
    // comes from the key's length alone.
    add("open under a 31-byte key", fn::open_file,
        ArgEncoder().bytes(net::Bytes(31, 1)).text("l").bytes(with_magic("VBN1", 40)), error("key:"));
    add("open a forged file", fn::open_file, ArgEncoder().bytes(kKey).text("l").bytes(with_magic("VBN1", 40)),
        error("open:"));
    add("seal under a 16-byte key", fn::seal_file, ArgEncoder().bytes(net::Bytes(16, 1)).text("l").bytes({}),
        error("key:"));
    add("legacy seal under a 33-byte key", fn::seal_file_legacy, ArgEncoder().bytes(net::Bytes(33, 1)).bytes({}),
        error("key:"));
    // One byte under the limit: the derivation tests further down use 16-byte secrets and succeed.
    // The 15-byte salt in the next row stands in the same relation to the 16-byte salts.
    add("derive from a 15-byte secret", fn::derive_key, ArgEncoder().bytes(net::Bytes(15, 1)).bytes({}).text("c"),
        error("secret:"));
    add("password key with a 15-byte salt", fn::password_key, ArgEncoder().text("pw").bytes(net::Bytes(15, 1)).u32(1),
        error("salt:"));
    // One byte short of the 83 bytes that a generated identity document has.
    add("identity from 82 bytes", fn::identity_public_key, ArgEncoder().bytes(net::Bytes(82, 0)), error("key:"));
    // The bytes EF BC 8C are the fullwidth comma U+FF0C in UTF-8. It acts as a separator like the
    // space does, outer spaces vanish, and letters are lowered.
    add("pairing code with capitals, spaces and a fullwidth comma", fn::normalize_pairing_code,
        ArgEncoder().text("  Amber\xEF\xBC\x8CRiver 42 "), ArgEncoder().u8(0).text("amber-river-42"));
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " (function " + std::to_string(c.id) + ")");
        const Answer answer = call(c.id, c.args);
        // Puts the action back in front of the payload so that it lines up with the encoded
        // expectation, and compares as hex to keep a mismatch readable.
        EXPECT_EQ(hex(ArgEncoder().u8(static_cast<uint8_t>(answer.action)).raw(answer.payload).message()),
                  hex(c.answer.message()));
    }
}

TEST(StorageFunctions, SealedFilesOpenWithTheirKeyAndLabel) {
    const net::Bytes content = bytes_of("{\"theme\":\"dark\"}");
    const net::Bytes first =
        bytes_result(call(fn::seal_file, ArgEncoder().bytes(kKey).text("settings").bytes(content)));
    const net::Bytes second =
        bytes_result(call(fn::seal_file, ArgEncoder().bytes(kKey).text("settings").bytes(content)));
    // The content is 16 bytes long, so the VBN2 file has 80 and the legacy file below 48.
    EXPECT_EQ(first.size(), content.size() + 64);
    EXPECT_NE(first, second) << "a fresh salt and nonce every time";
    EXPECT_EQ(bytes_result(call(fn::open_file, ArgEncoder().bytes(kKey).text("settings").bytes(first))), content);
    // The label takes part in authentication, so a file moved under another label fails with the
    // same "open:" error as a changed file.
    const Answer wrong_label = call(fn::open_file, ArgEncoder().bytes(kKey).text("security").bytes(first));
    EXPECT_EQ(wrong_label.action, 1);
    EXPECT_EQ(wrong_label.text(), "open:");

    const net::Bytes legacy = bytes_result(call(fn::seal_file_legacy, ArgEncoder().bytes(kKey).bytes(content)));
    EXPECT_EQ(legacy.size(), content.size() + 32);
    // The legacy format has no label to check, so open_file accepts the file under a label it was
    // never given.
    EXPECT_EQ(bytes_result(call(fn::open_file, ArgEncoder().bytes(kKey).text("any label").bytes(legacy))), content);
}

// The largest payload the table takes, through both formats: every byte comes back, the result
// messages hold the value and nothing after it, and a file changed in its last byte opens to an
// error, not to content.
TEST(StorageFunctions, SixteenMebibytesSealAndOpenByteForByte) {
    net::Bytes content(size_t{16} << 20);
    // The first term repeats every 256 bytes, and the second changes it every 8 KiB. Within 2 MiB
    // no two aligned 8 KiB stretches are equal, so a swapped or repeated stretch would show up in
    // the comparison.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>((i * 131) ^ (i >> 13));
    const struct {
        const char* name;
        int32_t seal;
        ArgEncoder args;
        // Bytes the format adds to the content.
        size_t overhead;
    } cases[] = {
        {"VBN2", fn::seal_file, std::move(ArgEncoder().bytes(kKey).text("big").bytes(content)), 64},
        {"VBN1", fn::seal_file_legacy, std::move(ArgEncoder().bytes(kKey).bytes(content)), 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        net::Bytes file = bytes_result(call(c.seal, c.args));
        ASSERT_EQ(file.size(), content.size() + c.overhead);
        // The case name doubles as the magic expected in the first four bytes.
        EXPECT_TRUE(std::equal(c.name, c.name + 4, file.begin()));
        EXPECT_TRUE(bytes_result(call(fn::open_file, ArgEncoder().bytes(kKey).text("big").bytes(file))) == content);
        // Flips a single bit. The file keeps its length and magic, so only authentication can
        // refuse it.
        file.back() ^= 1;
        const Answer tampered = call(fn::open_file, ArgEncoder().bytes(kKey).text("big").bytes(file));
        EXPECT_EQ(tampered.action, 1);
        EXPECT_EQ(tampered.text(), "open:");
    }
}

// Only the context differs between the two derived keys, so equal results would mean that it was
// ignored. The last check pins that an iteration count of 0 gives the same key as 1.
TEST(StorageFunctions, KeysAreFreshAndDerivationsDependOnEveryInput) {
    const net::Bytes a = bytes_result(call(fn::new_storage_key, {}));
    const net::Bytes b = bytes_result(call(fn::new_storage_key, {}));
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);

    const net::Bytes secret(16, 7);
    const net::Bytes config = bytes_result(call(fn::derive_key, ArgEncoder().bytes(secret).bytes({}).text("config")));
    const net::Bytes content = bytes_result(call(fn::derive_key, ArgEncoder().bytes(secret).bytes({}).text("content")));
    EXPECT_EQ(config.size(), 32u);
    EXPECT_NE(config, content);

    const net::Bytes salt(16, 9);
    EXPECT_EQ(bytes_result(call(fn::password_key, ArgEncoder().text("pw").bytes(salt).u32(0))),
              bytes_result(call(fn::password_key, ArgEncoder().text("pw").bytes(salt).u32(1))));
}

TEST(StorageFunctions, DeriveKeyIsHkdfAsOpensslComputesIt) {
    struct Case {
        const char* name;
        net::Bytes secret;
        net::Bytes salt;
        std::string context;
    };
    // The rows vary one thing each: a missing salt, secret and salt of unequal length (21 and 4
    // bytes), a context whose UTF-8 bytes must pass through unchanged, and an empty context.
    const Case cases[] = {
        {"16-byte secret, no salt", net::Bytes(16, 0x01), {}, "config"},
        {"salt and secret differ in length", unhex("0005c52bc87281f05da2d500b74f02befbe4d5e4b5"), unhex("a0a1a2a3"),
         "password-index"},
        {"non-ASCII context", net::Bytes(40, 0xEE), net::Bytes(32, 0x5A), "cl\xC3\xA9"},
        {"empty context", net::Bytes(32, 0x33), net::Bytes(1, 0), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const net::Bytes ours =
            bytes_result(call(fn::derive_key, ArgEncoder().bytes(c.secret).bytes(c.salt).text(c.context)));
        // The HKDF info is a fixed prefix, one zero byte and the context. With the empty context
        // it is still 18 bytes long: 17 of prefix and the zero. Changing this layout changes every
        // derived key.
        const net::Bytes info =
            net::concat({net::as_bytes("vorblen/derive/v1"), net::Bytes{0}, net::as_bytes(c.context)});
        // The inputs go over as hex because a command-line argument cannot hold a zero byte, and
        // the info contains one.
        EXPECT_EQ(hex(ours), openssl_key({"-kdfopt", "hexkey:" + hex(c.secret), "-kdfopt", "hexsalt:" + hex(c.salt),
                                          "-kdfopt", "hexinfo:" + hex(info), "HKDF"}));
    }
}

TEST(StorageFunctions, PasswordKeyIsPbkdf2AsOpensslComputesIt) {
    struct Case {
        const char* name;
        std::string password;
        net::Bytes salt;
        uint32_t iterations;
        // The count openssl is given. It differs from iterations only in the row where 0 has to
        // act as 1.
        uint32_t openssl_iterations;
    };
    const Case cases[] = {
        {"one iteration", "correct horse", net::Bytes(16, 0x01), 1, 1},
        {"zero counts as one", "correct horse", net::Bytes(16, 0x01), 0, 1},
        {"non-ASCII password, long salt", "p\xC3\xA4ssw\xC3\xB6rd", unhex("00112233445566778899aabbccddeeff0102"), 1000,
         1000},
        {"empty password", "", net::Bytes(32, 0xAB), 7, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const net::Bytes ours =
            bytes_result(call(fn::password_key, ArgEncoder().text(c.password).bytes(c.salt).u32(c.iterations)));
        // The password is passed as the hex of its UTF-8 bytes, so the comparison does not depend
        // on the locale, and an empty password remains a valid option value.
        EXPECT_EQ(hex(ours),
                  openssl_key({"-kdfopt", "hexpass:" + hex(bytes_of(c.password)), "-kdfopt", "hexsalt:" + hex(c.salt),
                               "-kdfopt", "iter:" + std::to_string(c.openssl_iterations), "PBKDF2"}));
    }
}

TEST(StorageFunctions, PasswordKeysStretchOnThePoolWhileTheCallerGoesOn) {
    // Enough iterations that a result posted before dispatch_async returned would mean the caller
    // had waited for the stretching.
    constexpr uint32_t kIterations = 300'000;
    const net::Bytes salt(16, 0x42);
    const std::vector<std::string> passwords = {"one", "two", "three", "four"};
    std::vector<int64_t> ports;
    for (const auto& password : passwords) {
        // Each password gets its own port, so a result is matched to its input by port and the
        // four may finish in whichever order the pool takes them.
        ports.push_back(Mailboxes::open_port());
        built_library().dispatch_async(fn::password_key, ports.back(),
                                       ArgEncoder().text(password).bytes(salt).u32(kIterations));
        EXPECT_EQ(Mailboxes::pending(ports.back()), 0u) << "dispatch_async returned before the result";
    }
    for (size_t i = 0; i < passwords.size(); ++i) {
        SCOPED_TRACE(passwords[i]);
        const auto answer = Mailboxes::wait(ports[i]);
        ASSERT_TRUE(answer);
        // The name of the thread that posted the answer shows that the stretching ran on the pool
        // and not on a thread that serves other calls.
        EXPECT_EQ(answer->thread, "vorblen-pool");
        EXPECT_EQ(hex(bytes_result(*answer)),
                  openssl_key({"-kdfopt", "hexpass:" + hex(bytes_of(passwords[i])), "-kdfopt", "hexsalt:" + hex(salt),
                               "-kdfopt", "iter:" + std::to_string(kIterations), "PBKDF2"}));
    }
}

TEST(StorageFunctions, OpensslReadsTheGeneratedIdentity) {
    const Answer answer = call(fn::generate_identity, {});
    ASSERT_EQ(answer.action, 0) << answer.text();
    ResultDecoder keys(answer.payload);
    const net::Bytes secret = keys.bytes();
    const net::Bytes public_key = keys.bytes();
    EXPECT_TRUE(keys.at_end());
    // The 83 bytes are 48 up to the end of the private key, then 3 bytes of header and the 32-byte
    // public key.
    ASSERT_EQ(secret.size(), 83u);
    ASSERT_EQ(public_key.size(), 32u);

    // OpenSSL 3.0 reads PKCS#8 only in version 1, without the public key; its DER parser still
    // reads the version 2 document element by element.
    TempDir dir;
    write_file(dir.file("identity.der"), secret);
    const ProcessResult parsed =
        run_process({"openssl", "asn1parse", "-inform", "DER", "-in", dir.file("identity.der").string()});
    ASSERT_EQ(parsed.exit_code, 0) << parsed.err;
    // PKCS#8 counts versions from zero, so the integer 1 stands for version 2, the one that may
    // carry a public key.
    EXPECT_NE(parsed.out.find("INTEGER           :01"), std::string::npos) << parsed.out;
    EXPECT_NE(parsed.out.find("OBJECT            :ED25519"), std::string::npos) << parsed.out;
    // The element at offset 48 has a 2-byte header and 33 bytes of content: one byte for the
    // unused bits and 32 of key.
    EXPECT_NE(parsed.out.find("48:d=1  hl=2 l=  33 prim: cont [ 1 ]"), std::string::npos) << parsed.out;
    const size_t dump = parsed.out.find("[HEX DUMP]:");
    ASSERT_NE(dump, std::string::npos) << parsed.out;
    // The marker "[HEX DUMP]:" is 11 characters long. The 68 digits after it are 34 bytes: the
    // inner header 04 20 and the 32-byte seed.
    std::string private_key = parsed.out.substr(dump + 11, 68);
    std::transform(private_key.begin(), private_key.end(), private_key.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    ASSERT_EQ(private_key.substr(0, 4), "0420") << "an OCTET STRING of the 32-byte seed";
    // Reads the same element directly: tag 81, length 21 (33 in decimal), then 00 for no unused
    // bits. The key follows at offset 51.
    EXPECT_EQ(hex(net::ByteView(secret).subspan(48, 3)), "812100") << "a bit string without unused bits";
    EXPECT_EQ(hex(net::ByteView(secret).subspan(51)), hex(public_key)) << "the key the document carries";

    // The same seed as version 1: OpenSSL derives the public key itself.
    write_file(dir.file("seed.der"), unhex("302e020100300506032b657004220420" + private_key.substr(4)));
    const ProcessResult pkey = run_process(
        {"openssl", "pkey", "-inform", "DER", "-in", dir.file("seed.der").string(), "-pubout", "-outform", "DER"});
    ASSERT_EQ(pkey.exit_code, 0) << pkey.err;
    ASSERT_EQ(pkey.out.size(), 44u) << "SubjectPublicKeyInfo: 12 bytes of DER, then the key";
    EXPECT_EQ(hex(net::as_bytes(pkey.out).subspan(12)), hex(public_key));

    // Closes the circle: the library reads from its own document the key that openssl derived from
    // the seed.
    EXPECT_EQ(bytes_result(call(fn::identity_public_key, ArgEncoder().bytes(secret))), public_key);
}

TEST(StorageFunctions, OpensFilesSealedByAnotherImplementation) {
    const std::string content = "{\"theme\":\"dark\",\"note\":\"sealed by node:crypto\"}";
    nlohmann::ordered_json request;
    request["seal"] = nlohmann::ordered_json::array();
    // One request for each format. The label is sent for version 1 as well, although opening a
    // legacy file does not depend on it.
    for (int version : {1, 2}) {
        request["seal"].push_back({{"key", hex(kKey)},
                                   {"label", "settings"},
                                   {"content", hex(net::as_bytes(content))},
                                   {"version", version}});
    }
    const ProcessResult peer = run_peer("sealed_file_peer.mjs", {}, request.dump());
    ASSERT_EQ(peer.exit_code, 0);
    const auto sealed = nlohmann::json::parse(peer.out)["sealed"];
    // Without this check an empty reply would skip the loop below and the test would pass with
    // nothing opened.
    ASSERT_EQ(sealed.size(), 2u);
    for (const auto& file : sealed) {
        const net::Bytes bytes = unhex(file.get<std::string>());
        // The first four bytes, the format's magic, tell the two files apart in a failure message.
        SCOPED_TRACE(std::string(bytes.begin(), bytes.begin() + 4));
        EXPECT_EQ(bytes_result(call(fn::open_file, ArgEncoder().bytes(kKey).text("settings").bytes(bytes))),
                  bytes_of(content));
    }
}

}  // namespace
}  // namespace vorblen::test
