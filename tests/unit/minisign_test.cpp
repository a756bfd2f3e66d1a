/*
 * Tests minisign checking of update files: strict base64 decoding with its exact error texts, and
 * verify_update_signature against signatures made with the fixture key, both prehashed and legacy.
 * Each signature handed around is base64 of a whole minisign file. The tests decode it, split it
 * into its four lines, change one line and rejoin it to reach each parse and check failure. Error
 * texts are compared word for word.
 */
#include <gtest/gtest.h>

#include "minisign.hpp"
#include "update_fixture.hpp"

namespace velorin {
namespace {

using testing::base64;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Decoding is strict, so each byte string has exactly one text. Length 1 mod 4 is a length error,
// while 2 or 3 mod 4 is a padding error. '=' is allowed only as trailing padding. The unused low
// bits of the last data symbol must be zero: in "TR==", 'R' leaves a nonzero bit. Errors report
// the character code, e.g. 42 for '*', and its offset from zero.
TEST(Base64, DecodesCanonicalTextAndNamesTheFault) {
    struct Case {
        std::string input;
        std::string expected;  // decoded text, or the error
        bool ok;
    };
    const Case cases[] = {
        {"", "", true},
        {"TWFu", "Man", true},
        {"TWE=", "Ma", true},
        {"TQ==", "M", true},
        {"TW*u", "Invalid symbol 42, offset 2.", false},
        {"TW=u", "Invalid symbol 61, offset 2.", false},
        {"TWFuT", "Invalid input length: 5", false},
        {"TWE", "Invalid padding", false},
        {"TQ=", "Invalid padding", false},
        {"TWFu====", "Invalid symbol 61, offset 6.", false},
        {"TR==", "Invalid last symbol 82, offset 1.", false},
        {"TWF=", "Invalid last symbol 70, offset 2.", false},
        {"TWFu\n", "Invalid symbol 10, offset 4.", false},
    };
    for (const Case& c : cases) {
        const auto decoded = decode_base64(c.input);
        ASSERT_EQ(decoded.has_value(), c.ok) << c.input;
        if (c.ok) {
            EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.expected) << c.input;
        } else {
            EXPECT_EQ(decoded.error(), c.expected) << c.input;
        }
    }
}

// dir is declared before key, so the folder exists when the key is made inside it.
class Minisign : public ::testing::Test {
protected:
    testing::TempDir dir;
    testing::MinisignKey key{dir.path() / "key"};
    // The explicit length 25 keeps the bytes after the embedded zero, which a plain literal would
    // cut off.
    const std::string payload = std::string("MZ\x90\x00 a small setup program\n", 25);
};

TEST_F(Minisign, SignaturesOfTheMinisignProgramVerifyInBothForms) {
    // legacy=false gives a prehashed signature. Parsing the decoded file shows the flag and the
    // trusted comment as written.
    for (const bool legacy : {false, true}) {
        const std::string signature = key.sign(payload, "timestamp:1 file:setup.exe", legacy);
        const auto result = verify_update_signature(key.pubkey_base64(), signature, bytes_of(payload));
        EXPECT_TRUE(result.has_value()) << (legacy ? "Ed: " : "ED: ") << result.error();
        const auto file = decode_base64(signature);
        const auto parsed = read_minisign_signature(std::string(file->begin(), file->end()));
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->prehashed, !legacy);
        EXPECT_EQ(parsed->trusted_comment, "timestamp:1 file:setup.exe");
    }
}

TEST_F(Minisign, ChangedBytesChangedCommentAndOtherKeysFail) {
    for (const bool legacy : {false, true}) {
        const std::string signature = key.sign(payload, "good", legacy);
        std::string changed = payload;
        changed.back() = '!';
        EXPECT_EQ(verify_update_signature(key.pubkey_base64(), signature, bytes_of(changed)).error(),
                  "The signature verification failed");

        // Same signature lines, another trusted comment: only the global signature catches it.
        auto text = decode_base64(signature);
        std::string file(text->begin(), text->end());
        const auto at = file.find("trusted comment: good");
        // "good" and "evil" have the same length, so the 21-character swap leaves every other byte
        // where it was.
        file.replace(at, 21, "trusted comment: evil");
        EXPECT_EQ(verify_update_signature(key.pubkey_base64(), base64(file), bytes_of(payload)).error(),
                  "The signature verification failed");
    }
    // A signature from one key checked with another key's public text fails on the key, with its
    // own message.
    const testing::MinisignKey other{dir.path() / "other"};
    EXPECT_EQ(verify_update_signature(other.pubkey_base64(), key.sign(payload), bytes_of(payload)).error(),
              "The signature was created with a different key than the one provided");
}

TEST_F(Minisign, AnEmptyFileHasASignatureToo) {
    const std::string signature = key.sign("");
    // An empty payload is checked as an empty span; one extra byte is enough to fail.
    EXPECT_TRUE(verify_update_signature(key.pubkey_base64(), signature, {}).has_value());
    EXPECT_FALSE(verify_update_signature(key.pubkey_base64(), signature, bytes_of("x")).has_value());
}

TEST_F(Minisign, MalformedFilesAreEncodingErrors) {
    auto text = decode_base64(key.sign(payload));
    const std::string good(text->begin(), text->end());
    std::vector<std::string> lines;
    // The signed file ends in a newline, so the split gives exactly the four lines the assert
    // expects.
    for (std::size_t start = 0; start < good.size();) {
        const std::size_t end = good.find('\n', start);
        lines.push_back(good.substr(start, end - start));
        start = end + 1;
    }
    ASSERT_EQ(lines.size(), 4u);
    const auto join = [](const std::vector<std::string>& parts, const char* eol = "\n") {
        std::string out;
        for (const auto& p : parts) out += p + eol;
        return out;
    };
    // CRLF endings read the same.
    EXPECT_TRUE(verify_update_signature(key.pubkey_base64(), base64(join(lines, "\r\n")), bytes_of(payload)));

    // Each case breaks one thing: the last line missing, a 73-byte signature line, a comment
    // missing the space after its colon, a 63-byte global signature, and a line that is not
    // base64. All of them give the same encoding error.
    auto short_sig = lines;
    short_sig[1] = base64(std::string(73, 'E'));
    auto no_prefix = lines;
    no_prefix[2] = "trusted comment:x";
    auto short_global = lines;
    short_global[3] = base64(std::string(63, 'x'));
    const std::string cases[] = {
        join({lines[0], lines[1], lines[2]}),
        join(short_sig),
        join(no_prefix),
        join(short_global),
        join({lines[0], "not base64!", lines[2], lines[3]}),
    };
    for (const std::string& file : cases) {
        EXPECT_EQ(verify_update_signature(key.pubkey_base64(), base64(file), bytes_of(payload)).error(),
                  "Invalid encoding in minisign data")
            << file;
    }
    // A public key text with only a comment line is also an encoding error.
    EXPECT_EQ(verify_update_signature(base64("only a comment\n"), base64(good), bytes_of(payload)).error(),
              "Invalid encoding in minisign data");

    auto algorithm = lines;
    auto raw = decode_base64(lines[1]);
    (*raw)[1] = 'X';
    algorithm[1] = base64(std::string(raw->begin(), raw->end()));
    EXPECT_EQ(verify_update_signature(key.pubkey_base64(), base64(join(algorithm)), bytes_of(payload)).error(),
              "This signature algorithm is not supported by this implementation");
}

TEST_F(Minisign, SettingsTextsMustBeBase64OfUtf8) {
    // Decoding errors in either settings text are passed on unchanged.
    EXPECT_EQ(verify_update_signature("abc*", key.sign(payload), bytes_of(payload)).error(),
              "Invalid symbol 42, offset 3.");
    EXPECT_EQ(verify_update_signature(key.pubkey_base64(), "QQ=", bytes_of(payload)).error(),
              "Invalid padding");
    // When the text decodes but is not UTF-8, the error quotes the setting text and mentions
    // ".sig".
    const std::string not_utf8 = base64("\xff\xfe\n");
    const auto error = verify_update_signature(key.pubkey_base64(), not_utf8, bytes_of(payload)).error();
    EXPECT_NE(error.find(not_utf8), std::string::npos) << error;
    EXPECT_NE(error.find(".sig"), std::string::npos) << error;
}

}  // namespace
}  // namespace velorin
