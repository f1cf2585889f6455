/*
 * Exercises the string class family through the platform's activation calls: ProgIDs and their
 * rejection, Edit distances against a reference, the shared byte-distance checks, and range and
 * nearest searches through an index over a word list. Form builds the compressed form every object
 * is made from. CodePoints and Levenshtein are the independent reference that the engine's answers
 * are compared with, and ReadWords picks the sample of words. The suite registers the module once
 * before its first test, and every test relies on that registration to resolve class identifiers
 * and ProgIDs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/Activation.h"
#include "platform/LastError.h"
#include "plugins/PluginTestSupport_test.h"
#include "plugins/text/StringClasses.h"
#include "tests/support/ByteDistanceCheck.h"

namespace simdex {
namespace {

class StringFamilyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Registration runs once for the whole suite; without it no ProgID or class identifier of the
    // family resolves.
    ASSERT_EQ(plugin_test::CallEntry(SIMDEX_STRING_MODULE, "DllRegisterServer"), S_OK);
  }
};

// Lays out the compressed form: a 16-bit little-endian byte length, the bytes, then zero padding
// to L + 2 bytes. Form(32, "x") gives 34 bytes: 1, 0, 'x', then 31 zeros. s must be at most
// maxLength bytes to fit the buffer.
std::vector<unsigned char> Form(int maxLength, const std::string& s) {
  std::vector<unsigned char> bytes(static_cast<std::size_t>(maxLength) + 2, 0);
  bytes[0] = static_cast<unsigned char>(s.size() & 0xff);
  bytes[1] = static_cast<unsigned char>(s.size() >> 8);
  std::copy(s.begin(), s.end(), bytes.begin() + 2);
  return bytes;
}

// The oracle: the textbook full-matrix dynamic programme over code points.
std::vector<std::uint32_t> CodePoints(const std::string& s) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte alone sets the sequence length, with no checks on what follows, so the
    // reference expects well-formed UTF-8.
    const int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for one, two or three
    // continuation bytes. For the bytes 0xC2 0xB0, cp = (0x02 << 6) | 0x30 = 0xB0.
    std::uint32_t cp = extra == 0 ? c : c & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

int Levenshtein(const std::string& a, const std::string& b) {
  const auto x = CodePoints(a);
  const auto y = CodePoints(b);
  // d[i][j] is the distance between the first i code points of x and the first j of y; the first
  // row and column count pure insertions or deletions.
  std::vector<std::vector<int>> d(x.size() + 1, std::vector<int>(y.size() + 1));
  for (std::size_t i = 0; i <= x.size(); ++i) d[i][0] = static_cast<int>(i);
  for (std::size_t j = 0; j <= y.size(); ++j) d[0][j] = static_cast<int>(j);
  for (std::size_t i = 1; i <= x.size(); ++i)
    for (std::size_t j = 1; j <= y.size(); ++j)
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1)});
  // For "kitten" and "sitting" the corner holds 3: two substitutions and one insertion.
  return d[x.size()][y.size()];
}

TEST_F(StringFamilyTest, ProgIdsAndBadNames) {
  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID("Simdex.String.Edit.64", &clsid), S_OK) << LastErrorText();
  // Member 1 << 40 | 64 puts 01 and then 64 as 0x40 in the last twelve hex digits.
  EXPECT_EQ(FormatGuid(clsid), "{E64FF118-185C-4AD0-99CF-010000000040}");
  // Bounds 0 and 1025 fall outside 1 to 1024, Levenshtein is not a known metric, and a name with
  // no dot carries no length.
  for (const char* bad : {"Simdex.String.Edit.0", "Simdex.String.Edit.1025",
                          "Simdex.String.Levenshtein.64", "Simdex.String.Edit"}) {
    EXPECT_EQ(CLSIDFromProgID(bad, &clsid), CO_E_CLASSSTRING) << bad;
    EXPECT_NE(LastErrorText().find("names no class of the family"), std::string::npos)
        << LastErrorText();
  }
  ComPtr<IMTobject> o = plugin_test::MakeObject(text::ClassId(32), Form(32, "x"));
  int size = 0;
  o->compressedSize(&size);
  // The bound of 32 plus the 2-byte length prefix.
  EXPECT_EQ(size, 34);
}

TEST_F(StringFamilyTest, EditDistanceOverCodePointsMatchesTheOracle) {
  const struct {
    const char* a;
    const char* b;
    int expected;
  } kCases[] = {
      {"kitten", "sitting", 3},
      {"", "abc", 3},
      {"abc", "abc", 0},
      {"r\xc3\xa9sum\xc3\xa9", "resume", 2},  // two code points differ, four bytes do
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "\xe6\x97\xa5\xe6\x9c\xac", 1},
      {"flaw", "lawn", 2},
      {"recieve", "receive", 2},
      {"a", "\xf0\x9f\x98\x80", 1},
  };
  // All cases share one class of bound 64, so every string fits.
  const CLSID clsid = text::ClassId(64);
  std::vector<std::vector<unsigned char>> forms;
  for (const auto& c : kCases) {
    ComPtr<IMTobject> a = plugin_test::MakeObject(clsid, Form(64, c.a));
    ComPtr<IMTobject> b = plugin_test::MakeObject(clsid, Form(64, c.b));
    EXPECT_EQ(plugin_test::Distance(a.get(), b.get()), c.expected) << c.a << " / " << c.b;
    // The oracle is held to the same expectation, so a wrong table entry shows up as an oracle
    // failure rather than an engine one.
    EXPECT_EQ(Levenshtein(c.a, c.b), c.expected) << c.a << " / " << c.b;
    forms.push_back(Form(64, c.a));
    forms.push_back(Form(64, c.b));
  }
  // A form whose length says more than the bound is read up to the bound.
  std::vector<unsigned char> damaged = Form(64, std::string(64, 'a'));
  // The length prefix becomes 0xffff, far past 64; the distance reads it as 64, so the form can
  // still join the agreement check.
  damaged[0] = 0xff;
  damaged[1] = 0xff;
  forms.push_back(damaged);
  // Both strings of every case plus the damaged form go to the shared agreement check together.
  plugin_test::ExpectByteDistanceAgrees(clsid, forms);
}

// Every eighth word and every word starting with "re" (the whole list takes
// minutes to index under the sanitizers; the searches below are judged on
// the words indexed).
TEST_F(StringFamilyTest, PassesTheSharedByteDistanceCheck) {
  const CLSID clsid = text::ClassId(40);
  const std::string failure = simdex::testing::CheckByteDistance(
      [&] {
        ComPtr<IMTobject> o;
        // Objects are created from the class identifier alone, with no ProgID involved.
        CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IMTobject, o.PutVoid());
        return o;
      },
      [](std::mt19937_64& random) {
        // Any bytes, UTF-8 or not, of any length up to the bound.
        std::string s(random() % 41, ' ');
        // Single bytes are drawn from a five-byte alphabet, two of which are above 0x7F, so
        // multi-byte sequences are often split or misplaced and malformed input reaches the
        // distance.
        for (char& c : s) c = static_cast<char>("ab\xc3\xa9z"[random() % 5]);
        return Form(40, s);
      },
      200);
  EXPECT_EQ(failure, "");
}

std::vector<std::string> ReadWords(std::size_t maxBytes) {
  std::ifstream in(SIMDEX_WORDS_FILE);
  std::vector<std::string> words;
  std::string line;
  // n counts every line read, skipped ones too, so the one-in-eight sample follows positions in
  // the file.
  for (std::size_t n = 0; std::getline(in, line); ++n) {
    if (line.empty() || line.size() > maxBytes) continue;
    // rfind at position 0 is a prefix test; the "re" words keep the neighbours of "recieve" in the
    // sample.
    if (n % 8 == 0 || line.rfind("re", 0) == 0) words.push_back(line);
  }
  return words;
}

TEST_F(StringFamilyTest, DictionaryWordsNearAMisspellingThroughTheEngine) {
  std::ifstream probe(SIMDEX_WORDS_FILE);
  if (!probe) {
    GTEST_SKIP() << SIMDEX_WORDS_FILE
                 << " is missing: install Debian's wamerican (scripts/setup.sh)";
  }
  // 32 bytes matches the class bound used below, so every word fits its form.
  const std::vector<std::string> words = ReadWords(32);
  ASSERT_GT(words.size(), 10000u);
  // 32 is also the class's maximum distance L.
  plugin_test::OracleIndex index(text::ClassId(32), 32);
  for (std::size_t i = 0; i < words.size(); ++i)
    ASSERT_NO_FATAL_FAILURE(index.Insert(static_cast<std::uint32_t>(i), Form(32, words[i])));

  // "Which dictionary words are within edit distance 2 of 'recieve'?"
  std::vector<std::string> expected;
  for (const std::string& w : words)
    if (Levenshtein(w, "recieve") <= 2) expected.push_back(w);
  std::vector<std::string> found;
  for (const plugin_test::Hit& h : index.Range(Form(32, "recieve"), 2)) {
    found.push_back(words[h.id]);
    EXPECT_EQ(h.distance, Levenshtein(words[h.id], "recieve"));
  }
  std::sort(expected.begin(), expected.end());
  std::sort(found.begin(), found.end());
  // Both lists are sorted first, so the comparison ignores the order in which hits come back.
  EXPECT_EQ(found, expected);
  EXPECT_NE(std::find(found.begin(), found.end(), "receive"), found.end());

  // Nearest neighbours by distance, against the same oracle.
  const auto nearest = index.Nearest(Form(32, "recieve"), 5);
  ASSERT_EQ(nearest.size(), 5u);
  std::vector<int> all;
  for (const std::string& w : words) all.push_back(Levenshtein(w, "recieve"));
  std::sort(all.begin(), all.end());
  // Only distances are compared, since words at equal distance may come back in any order; the
  // k-th hit must sit at the k-th smallest oracle distance.
  for (std::size_t i = 0; i < nearest.size(); ++i) EXPECT_EQ(nearest[i].distance, all[i]);
}

}  // namespace
}  // namespace simdex
