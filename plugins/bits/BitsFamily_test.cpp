/*
 * Tests the bit-code family end to end through the platform's activation calls. The suite first
 * registers SimdexBits once, then checks three things in turn: that member ProgIDs resolve to
 * member class identifiers and that bad names are rejected, that objects pass the shared
 * byte-distance check, and that Hamming distances and exact index searches agree with an oracle.
 * Codes() builds clustered inputs so that searches meet close neighbours and ties.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/Activation.h"
#include "platform/LastError.h"
#include "plugins/PluginTestSupport_test.h"
#include "plugins/bits/BitClasses.h"
#include "tests/support/ByteDistanceCheck.h"

namespace simdex {
namespace {

class BitsFamilyTest : public ::testing::Test {
 protected:
  // Runs once before any test, so the ProgID lookups and CoCreateInstance calls below can find the
  // family; ASSERT aborts the suite if registration fails.
  static void SetUpTestSuite() {
    ASSERT_EQ(plugin_test::CallEntry(SIMDEX_BITS_MODULE, "DllRegisterServer"), S_OK);
  }
};

TEST_F(BitsFamilyTest, ProgIdsAndBadNames) {
  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID("Simdex.Bits.Hamming.256", &clsid), S_OK) << LastErrorText();
  EXPECT_EQ(FormatGuid(clsid), "{40C98680-8F17-4325-B063-010000000100}");
  // Each name fails a different rule: 32 is below the minimum, 4104 is a multiple of 8 but above
  // 4096, 100 is not a multiple of 8, and Jaccard is an unknown metric.
  for (const char* bad : {"Simdex.Bits.Hamming.32", "Simdex.Bits.Hamming.4104",
                          "Simdex.Bits.Hamming.100", "Simdex.Bits.Jaccard.64"}) {
    EXPECT_EQ(CLSIDFromProgID(bad, &clsid), CO_E_CLASSSTRING) << bad;
  }
  // Jaccard is the last name tried, so the last error text still holds ParseMemberName's message
  // for it.
  EXPECT_NE(LastErrorText().find("unknown metric 'Jaccard'"), std::string::npos) << LastErrorText();
}

TEST_F(BitsFamilyTest, PassesTheSharedByteDistanceCheck) {
  // 64 and 4096 are the ends of the range; 72 bits is 9 bytes, so HammingDistance takes one 8-byte
  // word and then its one-byte tail loop.
  for (int bitCount : {64, 72, 4096}) {
    const CLSID clsid = bits::ClassId(bitCount);
    const std::string failure = simdex::testing::CheckByteDistance(
        [&] {
          ComPtr<IMTobject> o;
          CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IMTobject, o.PutVoid());
          return o;
        },
        [&](std::mt19937_64& random) {
          std::vector<unsigned char> code(static_cast<std::size_t>(bitCount / 8));
          for (auto& b : code) b = static_cast<unsigned char>(random());
          return code;
        },
        40);
    EXPECT_EQ(failure, "") << bitCount;
  }
}

// Codes near a few centres, so that neighbours are close and some tie.
std::vector<std::vector<unsigned char>> Codes(int bits, int n, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  const std::size_t bytes = static_cast<std::size_t>(bits / 8);
  std::vector<std::vector<unsigned char>> centres(3, std::vector<unsigned char>(bytes));
  for (auto& c : centres)
    for (auto& b : c) b = static_cast<unsigned char>(random());
  std::vector<std::vector<unsigned char>> codes;
  for (int i = 0; i < n; ++i) {
    auto code = centres[static_cast<std::size_t>(i) % 3];
    // Each code starts from one of three centres, taken in turn, and gets bits/16 random flips. A
    // bit hit twice flips back, so a code lies at most bits/16 from its centre, e.g. at most 16
    // for 256 bits.
    for (int flip = 0; flip < bits / 16; ++flip) {
      const auto bit = random() % static_cast<std::uint64_t>(bits);
      code[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
    }
    codes.push_back(code);
  }
  return codes;
}

TEST_F(BitsFamilyTest, HammingDistanceAndExactSearchesThroughTheEngine) {
  for (int bits : {64, 256, 4096}) {
    SCOPED_TRACE(bits);
    const auto codes = Codes(bits, bits == 4096 ? 300 : 800, static_cast<std::uint64_t>(bits));
    // Known distance: one code against itself with k bits flipped.
    std::vector<unsigned char> flipped = codes[0];
    // XOR with 0x81 flips two bits in each of the first 7 bytes, so the distance is 2 × 7 = 14 for
    // every width; even 64-bit codes have 8 bytes.
    for (int k = 0; k < 7; ++k) flipped[static_cast<std::size_t>(k)] ^= 0x81;
    ComPtr<IMTobject> a = plugin_test::MakeObject(bits::ClassId(bits), codes[0]);
    ComPtr<IMTobject> b = plugin_test::MakeObject(bits::ClassId(bits), flipped);
    EXPECT_EQ(plugin_test::Distance(a.get(), b.get()), 14);
    std::vector<std::vector<unsigned char>> sample(codes.begin(), codes.begin() + 9);
    plugin_test::ExpectByteDistanceAgrees(bits::ClassId(bits), sample);

    plugin_test::OracleIndex index(bits::ClassId(bits), bits);
    for (std::size_t i = 0; i < codes.size(); ++i)
      ASSERT_NO_FATAL_FAILURE(index.Insert(static_cast<std::uint32_t>(i), codes[i]));
    // Seed 99 gives three new centres, so these queries are not drawn from the stored codes.
    for (const auto& q : Codes(bits, 3, 99))
      ASSERT_NO_FATAL_FAILURE(index.ExpectExactSearches(q, 9));
    // codes[5] is itself stored, so this search includes an exact match at distance 0.
    ASSERT_NO_FATAL_FAILURE(index.ExpectExactSearches(codes[5], 4));
  }
}

}  // namespace
}  // namespace simdex
