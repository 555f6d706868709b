#include "kube/quantity.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorn::kube {
namespace {

struct CanonicalCase {
  const char* in;
  const char* out;
  double value;
};

TEST(QuantityTest, ParsesAndWritesCanonicalForm) {
  const std::vector<CanonicalCase> cases = {
      {"4", "4", 4},
      {"3500m", "3500m", 3.5},
      {"7.5", "7500m", 7.5},
      {"1000", "1k", 1000},
      {"1500", "1500", 1500},
      {"16Gi", "16Gi", 17179869184.0},
      {"1536Mi", "1536Mi", 1610612736.0},
      {"1.5Gi", "1536Mi", 1610612736.0},
      {"0.5Ki", "512", 512},
      {"2048", "2048", 2048},
      {"100n", "100n", 1e-7},
      {"1e3", "1e3", 1000},
      {"1.5e3", "1500", 1500},
      {"12E-3", "12e-3", 0.012},
      {"5E", "5E", 5e18},
      {"-250m", "-250m", -0.25},
      {"+2k", "2k", 2000},
      {"0", "0", 0},
      {"0.0000000001", "1n", 1e-9},  // finer than nano rounds up
      {"1.0000000001", "1000000001n", 1.000000001},
      {".5", "500m", 0.5},
      {"8Ei", "8Ei", 9223372036854775808.0},
  };
  for (const auto& c : cases) {
    auto q = Quantity::Parse(c.in);
    ASSERT_TRUE(q.ok()) << c.in << ": " << q.error().Text();
    EXPECT_EQ(q->String(), c.out) << c.in;
    EXPECT_DOUBLE_EQ(q->AsDouble(), c.value) << c.in;
  }
}

TEST(QuantityTest, RejectsMalformedText) {
  const std::string k_format =
      "quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"", k_format},      {"abc", k_format},
      {"1.2.3", k_format}, {"5 Gi", k_format},
      {"1Zi", k_format},   {"1K", "unable to parse quantity's suffix"},
      {"1Gb", k_format},   {"1mi", "unable to parse quantity's suffix"},
  };
  for (const auto& [in, want] : cases) {
    auto q = Quantity::Parse(in);
    ASSERT_FALSE(q.ok()) << in;
    EXPECT_EQ(q.error().Text(), want) << in;
  }
}

// The canonical text of every parsed value reads back as the same value, also when its mantissa
// needs all 39 digits of the integer or cannot be widened to a suffix; one digit more is refused.
TEST(QuantityTest, ReadsBackCanonicalTextOfLongMantissas) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"92233720360.0000000008541775807Ei", "106338239652938375726848552864606846976n"},
      {"170141183460469231731687303715884105727", "170141183460469231731687303715884105727"},
      {"99999999999999999999999999999999999999", "99999999999999999999999999999999999999"},
      // No suffix fits when the mantissa cannot take another digit: the exponent is written.
      {"420000000000000000000.0000004Gi", "45097156608000000000000000042949672960e-8"},
  };
  for (const auto& [in, canonical] : cases) {
    auto q = Quantity::Parse(in);
    ASSERT_TRUE(q.ok()) << in << ": " << q.error().Text();
    EXPECT_EQ(q->String(), canonical) << in;
    auto again = Quantity::Parse(q->String());
    ASSERT_TRUE(again.ok()) << in << ": " << again.error().Text();
    EXPECT_EQ(again->Compare(*q), 0) << in;
  }
  for (const char* in : {"170141183460469231731687303715884105728", "1000000000000000000000000000000000000000",
                         "170141183460469231731687303715884105727.0000000001",
                         // Written canonically its exponent would need seven digits.
                         "92230000000000000003000000000000000E999999", "10e999999"}) {
    auto q = Quantity::Parse(in);
    ASSERT_FALSE(q.ok()) << in;
    EXPECT_EQ(q.error().Text(), "unable to parse numeric part of quantity") << in;
  }
}

TEST(QuantityTest, AddsCoresExactly) {
  Quantity total;
  total.Add(Quantity::MustParse("4"));
  total.Add(Quantity::MustParse("3500m"));
  EXPECT_EQ(total.String(), "7500m");
  EXPECT_EQ(total.AsDouble(), 7.5);
  EXPECT_EQ(static_cast<float>(total.AsDouble()), 7.5f);
}

TEST(QuantityTest, AddsBytesExactlyAndKeepsBinaryNotation) {
  Quantity total;
  total.Add(Quantity::MustParse("16Gi"));
  EXPECT_EQ(total.AsDouble(), std::ldexp(1.0, 34));
  EXPECT_EQ(total.String(), "16Gi");
  total.Add(Quantity::MustParse("16Gi"));
  EXPECT_EQ(total.String(), "32Gi");

  Quantity big;
  big.Add(Quantity::MustParse("1Ti"));
  big.Add(Quantity::MustParse("12345"));
  EXPECT_EQ(big.String(), "1099511640121");
  EXPECT_EQ(big.AsDouble(), 1099511640121.0);
  EXPECT_EQ(static_cast<float>(big.AsDouble()), std::ldexp(1.0f, 40));
}

TEST(QuantityTest, SumsManySmallValuesWithoutDrift) {
  Quantity total;
  for (int i = 0; i < 1000; ++i) total.Add(Quantity::MustParse("100m"));
  EXPECT_EQ(total.String(), "100");
  EXPECT_EQ(total, Quantity::MustParse("100"));

  Quantity mixed;
  for (int i = 0; i < 300; ++i) {
    mixed.Add(Quantity::MustParse("1n"));
    mixed.Add(Quantity::MustParse("1k"));
  }
  EXPECT_EQ(mixed.String(), "300000000000300n");
  EXPECT_TRUE(Quantity::MustParse("-1").Compare(Quantity::MustParse("1m")) < 0);
}

// Sums beyond the 38 digits of the mantissa keep their magnitude; they never fall to zero.
TEST(QuantityTest, HugeSumsKeepTheirMagnitude) {
  struct Case {
    std::string a, b;
    double want;
  };
  const Case cases[] = {
      {"1e38", "1", 1e38},
      {"1e38", "1e38", 2e38},
      {"170141183460469231731687303715884105727", "170141183460469231731687303715884105727", 3.402823669209385e38},
      {"-170141183460469231731687303715884105727", "-1e38", -2.701411834604692e38},
      {"99999999999999999999999999999999999999", "1m", 1e38},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " + " + c.b);
    auto a = Quantity::Parse(c.a);
    auto b = Quantity::Parse(c.b);
    ASSERT_TRUE(a.ok() && b.ok());
    Quantity sum = *a + *b;
    EXPECT_FALSE(sum.IsZero());
    EXPECT_EQ(sum.Sign(), a->Sign());
    EXPECT_NEAR(sum.AsDouble() / c.want, 1.0, 1e-12) << sum.String();
    EXPECT_GE(sum.Sign() * sum.Compare(*a), 0) << sum.String();
  }
  // Exponents far beyond a double's range add as well.
  EXPECT_EQ((Quantity::MustParse("1e999999") + Quantity::MustParse("1e999999")).String(), "2e999999");
  // Below the limit a sum stays exact.
  EXPECT_EQ((Quantity::MustParse("1e37") + Quantity::MustParse("1")).String(),
            "10000000000000000000000000000000000001");
}

TEST(QuantityTest, ZeroTakesNotationOfFirstAddend) {
  Quantity q;
  EXPECT_TRUE(q.IsZero());
  EXPECT_EQ(q.String(), "0");
  q.Add(Quantity::MustParse("2Ki"));
  EXPECT_EQ(q.format(), Quantity::Format::kBinarySI);
  q.Add(Quantity::MustParse("1k"));
  EXPECT_EQ(q.String(), "3048");
  q.Add(Quantity::MustParse("1000"));
  EXPECT_EQ(q.String(), "4048");
  Quantity neg = Quantity::MustParse("1");
  neg.Add(Quantity::MustParse("-1"));
  EXPECT_TRUE(neg.IsZero());
  EXPECT_EQ(neg.String(), "0");
}

}  // namespace
}  // namespace zorn::kube
