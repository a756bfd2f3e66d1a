/*
 * Tests the download naming helpers and the notices sent when a download ends, as tables whose
 * rows each run under SCOPED_TRACE so a failure names its row. safe_name must turn any suggestion
 * into valid UTF-8 of at most kMaxNameBytes bytes. numbered_name puts " (n)" before the extension.
 * first_free_name asks a caller's predicate about candidates in order and stops at the first one
 * not taken. landed and failed build JSON payloads whose strings must be valid UTF-8 even when the
 * path or the error text is not.
 */
#include <gtest/gtest.h>

#include <set>

#include "download_names.hpp"
#include "text.hpp"

namespace velorin {
namespace {

using nlohmann::json;

// Builds the long inputs below; zero times gives an empty string.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// One safe_name row: label names the row in failure output, input goes in, expected must come out
// exactly.
struct NameCase {
    std::string label;
    std::string input;
    std::string expected;
};

TEST(DownloadNames, SafeName) {
    using namespace std::string_literals;
    // Worked limits: 300 "a" + ".pdf" keeps the 4-byte extension, leaving 251 bytes of stem. A
    // two-byte "é" fits 125 times into 251 bytes (250), and a four-byte emoji 62 times (248). An
    // ending of 300 bytes is not kept as an extension, so "a." plus 300 "x" is cut as a whole to
    // 255 bytes.
    const std::vector<NameCase> cases = {
        {"kept", "Pièce n°001.pdf", "Pièce n°001.pdf"},
        {"slash", "a/b.pdf", "a_b.pdf"},
        {"climbing out", "../../etc/passwd", ".._.._etc_passwd"},
        {"NUL", "a\0b.pdf"s, "a_b.pdf"},
        {"tab and newline", "a\tb\n.pdf", "a_b_.pdf"},
        {"DEL", "a\x7F.pdf", "a_.pdf"},
        {"C1 control U+0085", "a\xC2\x85z.pdf", "a_z.pdf"},
        {"no-break space U+00A0 is text", "a\xC2\xA0z.pdf", "a\xC2\xA0z.pdf"},
        {"bytes that are not UTF-8", "bad\xFF.pdf", "bad\xEF\xBF\xBD.pdf"},
        {"spaces around", "  Pièce.pdf  ", "Pièce.pdf"},
        {"empty", "", "document"},
        {"only spaces", "   ", "document"},
        {"dot", ".", "document"},
        {"dot dot", "..", "document"},
        {"dot dot with spaces", " .. ", "document"},
        {"three dots are a name", "...", "..."},
        {"hidden name", ".pdf", ".pdf"},
        // 255 bytes at most, the extension kept, never half a character.
        {"long ASCII", repeat("a", 300) + ".pdf", repeat("a", 251) + ".pdf"},
        {"long two-byte", repeat("é", 300) + ".pdf", repeat("é", 125) + ".pdf"},
        {"long four-byte", repeat("\xF0\x9F\x98\x80", 70) + ".pdf",
         repeat("\xF0\x9F\x98\x80", 62) + ".pdf"},
        {"long without extension", repeat("b", 300), repeat("b", 255)},
        {"an ending too long to be an extension", "a." + repeat("x", 300), "a." + repeat("x", 253)},
        {"exactly 255 bytes", repeat("c", 251) + ".pdf", repeat("c", 251) + ".pdf"},
    };
    // Beyond the exact value, every result is also checked against the byte limit and for valid
    // UTF-8, so a wrong expectation in the table cannot hide an overlong or broken name.
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = downloads::safe_name(c.input);
        EXPECT_EQ(name, c.expected);
        EXPECT_LE(name.size(), downloads::kMaxNameBytes);
        EXPECT_TRUE(is_valid_utf8(name));
    }
}

// n of 0 leaves the name unchanged. Only the last extension is split off. A leading-dot name and a
// 40-byte ending get the number at the end. Worked room: 251 "a" + ".pdf" is 255 bytes, so " (1)"
// (4 bytes) costs four "a". With " (10)" (5 bytes), 125 "é" + ".pdf" must drop two whole "é",
// giving 246 + 5 + 4 = 255.
TEST(DownloadNames, NumberedName) {
    struct Case {
        std::string name;
        unsigned n;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"Pièce n°001.pdf", 0, "Pièce n°001.pdf"},
        {"Pièce n°001.pdf", 1, "Pièce n°001 (1).pdf"},
        {"Pièce n°001.pdf", 12, "Pièce n°001 (12).pdf"},
        {"notes", 2, "notes (2)"},
        {".hidden", 1, ".hidden (1)"},
        {"archive.tar.gz", 1, "archive.tar (1).gz"},
        {"a." + repeat("x", 40), 1, "a." + repeat("x", 40) + " (1)"},
        // The number takes its room from the name, not from the extension.
        {repeat("a", 251) + ".pdf", 1, repeat("a", 247) + " (1).pdf"},
        {repeat("é", 125) + ".pdf", 10, repeat("é", 123) + " (10).pdf"},
        {repeat("b", 255), 3, repeat("b", 251) + " (3)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " #" + std::to_string(c.n));
        const std::string name = downloads::numbered_name(c.name, c.n);
        EXPECT_EQ(name, c.expected);
        EXPECT_LE(name.size(), downloads::kMaxNameBytes);
    }
}

// Each row gives the taken names and how many questions the predicate must get before the answer.
// Asking stops at the first free candidate, so "Pièce (1).pdf" wins after two asks even though
// "(2)" is taken.
TEST(DownloadNames, FirstFreeNameAsksInOrder) {
    struct Case {
        std::string label;
        std::string suggested;
        std::set<std::string> taken;
        std::optional<std::string> expected;
        std::size_t asked;
    };
    const std::vector<Case> cases = {
        {"free", "Pièce n°001.pdf", {}, "Pièce n°001.pdf", 1},
        {"two taken",
         "Pièce n°001.pdf",
         {"Pièce n°001.pdf", "Pièce n°001 (1).pdf"},
         "Pièce n°001 (2).pdf",
         3},
        {"the first free name, even below a taken one",
         "Pièce.pdf",
         {"Pièce.pdf", "Pièce (2).pdf"},
         "Pièce (1).pdf",
         2},
        {"the safe name is the one numbered", "a/b.pdf", {"a_b.pdf"}, "a_b (1).pdf", 2},
        {"another name taken does not matter", "x.pdf", {"x (1).pdf"}, "x.pdf", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> asked;
        // The predicate records each name it is asked about, so the order and count of probes can
        // be compared afterwards.
        const auto name = downloads::first_free_name(c.suggested, [&](const std::string& n) {
            asked.push_back(n);
            return c.taken.contains(n);
        });
        EXPECT_EQ(name, c.expected);
        EXPECT_EQ(asked.size(), c.asked);
        // Probe i must be numbered_name(safe_name(suggested), i), so numbering starts from the
        // sanitised name, with 0 meaning unnumbered.
        for (std::size_t i = 0; i < asked.size(); ++i) {
            EXPECT_EQ(asked[i], downloads::numbered_name(downloads::safe_name(c.suggested),
                                                         static_cast<unsigned>(i)));
        }
    }

    // When every candidate is taken, the result is empty after exactly kMaxTries questions, not an
    // endless search.
    std::size_t asked = 0;
    const auto none = downloads::first_free_name("full.pdf", [&](const std::string&) {
        ++asked;
        return true;
    });
    EXPECT_FALSE(none.has_value());
    EXPECT_EQ(asked, downloads::kMaxTries);
}

// Each payload is compared field by field; bytes that are not UTF-8 in the path or the error text
// must arrive as U+FFFD (EF BF BD), while valid text passes unchanged.
TEST(DownloadNames, NoticesAreAlwaysUTF8) {
    const std::string url = "blob:velorin://localhost/1b4e28ba-2fa1-11d2-883f-0016d3cca427";
    struct Case {
        std::string label;
        json payload;
        json expected;
    };
    const std::vector<Case> cases = {
        {"landed",
         downloads::landed(url, "/home/u/Téléchargements/Pièce n°001 (1).pdf",
                           "Pièce n°001 (1).pdf"),
         {{"url", url},
          {"ok", true},
          {"path", "/home/u/Téléchargements/Pièce n°001 (1).pdf"},
          {"name", "Pièce n°001 (1).pdf"}}},
        {"folder name in Latin-1",
         downloads::landed(url,
                           "/home/u/T\xE9l\xE9"
                           "chargements/a.pdf",
                           "a.pdf"),
         {{"url", url},
          {"ok", true},
          {"path",
           "/home/u/T\xEF\xBF\xBDl\xEF\xBF\xBD"
           "chargements/a.pdf"},
          {"name", "a.pdf"}}},
        {"failed",
         downloads::failed(url, "User cancelled the download"),
         {{"url", url}, {"ok", false}, {"error", "User cancelled the download"}}},
        {"failed in a folder not UTF-8",
         downloads::failed(url, "could not create /home/\xFF/a.pdf: Permission denied"),
         {{"url", url},
          {"ok", false},
          {"error", "could not create /home/\xEF\xBF\xBD/a.pdf: Permission denied"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.payload, c.expected);
        // nlohmann::json's dump throws on invalid UTF-8 by default, so this shows that the
        // replacement happened before the text went into the JSON.
        EXPECT_NO_THROW((void)c.payload.dump());
    }
}

}  // namespace
}  // namespace velorin
