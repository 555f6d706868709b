#include "kube/quantity.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace zorn::kube {

namespace {

using Int = __int128;

constexpr const char* kErrFormatWrong =
    "quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'";
constexpr const char* kErrSuffix = "unable to parse quantity's suffix";
constexpr const char* kErrNumeric = "unable to parse numeric part of quantity";

bool MulOverflow(Int a, Int b, Int* out) { return __builtin_mul_overflow(a, b, out); }

// a * 10^n, false on overflow.
bool ScaleUp(Int a, int n, Int* out) {
  Int v = a;
  for (int i = 0; i < n; ++i) {
    if (MulOverflow(v, 10, &v)) return false;
  }
  *out = v;
  return true;
}

// `a` * 10^from written at the scale `to`: exactly when `to` is finer (false when that does not
// fit), otherwise with the digits finer than 10^to rounded half away from zero.
bool Rescale(Int a, int32_t from, int32_t to, Int* out) {
  if (to <= from) return ScaleUp(a, from - to, out);
  Int v = a;
  Int last = 0;
  for (int32_t i = from; i < to && v != 0; ++i) {
    last = v % 10;
    v /= 10;
  }
  if (last >= 5) ++v;
  if (last <= -5) --v;
  *out = v;
  return true;
}

std::string IntToString(Int v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  std::string digits;
  while (v != 0) {
    int d = static_cast<int>(v % 10);
    digits.push_back(static_cast<char>('0' + (d < 0 ? -d : d)));
    v /= 10;
  }
  if (neg) digits.push_back('-');
  return std::string(digits.rbegin(), digits.rend());
}

// Exponent of a decimal SI suffix, or false.
bool DecimalSuffix(std::string_view s, int* exp) {
  static const std::pair<const char*, int> kTable[] = {{"n", -9}, {"u", -6}, {"m", -3}, {"", 0},   {"k", 3},
                                                       {"M", 6},  {"G", 9},  {"T", 12}, {"P", 15}, {"E", 18}};
  for (const auto& [name, e] : kTable) {
    if (s == name) {
      *exp = e;
      return true;
    }
  }
  return false;
}

// Power of 1024 of a binary suffix, or false.
bool BinarySuffix(std::string_view s, int* pow) {
  static const char* const kTable[] = {"Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
  for (int i = 0; i < 6; ++i) {
    if (s == kTable[i]) {
      *pow = i + 1;
      return true;
    }
  }
  return false;
}

// The largest exponent a quantity's text may carry ("e999999").
constexpr int kMaxExponent = 999999;

// "e3", "E-2", "e+4".
bool ExponentSuffix(std::string_view s, int* exp) {
  if (s.size() < 2 || (s[0] != 'e' && s[0] != 'E')) return false;
  size_t i = 1;
  bool neg = false;
  if (s[i] == '+' || s[i] == '-') {
    neg = s[i] == '-';
    ++i;
  }
  if (i >= s.size() || s.size() - i > 6) return false;
  int v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *exp = neg ? -v : v;
  return true;
}

bool MatchesSuffixPattern(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && std::string_view("eEinumkKMGTP").find(s[i]) != std::string_view::npos) ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i == s.size();
}

}  // namespace

base::Result<Quantity> Quantity::Parse(std::string_view text) {
  if (text.empty()) return base::Error(kErrFormatWrong);
  size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    ++i;
  }
  std::string digits;
  int fraction = 0;
  bool seen_dot = false, seen_digit = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      seen_digit = true;
      digits.push_back(c);
      if (seen_dot) ++fraction;
    } else if (c == '.' && !seen_dot) {
      seen_dot = true;
    } else {
      break;
    }
  }
  if (!seen_digit) return base::Error(kErrFormatWrong);
  std::string_view suffix = text.substr(i);
  if (!MatchesSuffixPattern(suffix)) return base::Error(kErrFormatWrong);

  Quantity q;
  int exp = 0, pow1024 = 0;
  if (DecimalSuffix(suffix, &exp)) {
    q.format_ = Format::kDecimalSI;
  } else if (BinarySuffix(suffix, &pow1024)) {
    q.format_ = Format::kBinarySI;
  } else if (ExponentSuffix(suffix, &exp)) {
    q.format_ = Format::kDecimalExponent;
  } else {
    return base::Error(kErrSuffix);
  }

  // Drop leading zeros and trailing fraction zeros so that long spellings of small values fit.
  while (fraction > 0 && !digits.empty() && digits.back() == '0') {
    digits.pop_back();
    --fraction;
  }
  size_t first = digits.find_first_not_of('0');
  digits = first == std::string::npos ? std::string() : digits.substr(first);
  // Keep at most 9 digits below the decimal point of the final value; round the rest up.
  bool round_up = false;
  int keep_fraction = fraction - exp;  // fraction digits of the value itself
  if (keep_fraction > 9) {
    int drop = keep_fraction - 9;
    if (drop >= static_cast<int>(digits.size())) {
      round_up = !digits.empty();
      digits.clear();
    } else {
      round_up = digits.find_first_not_of('0', digits.size() - static_cast<size_t>(drop)) != std::string::npos;
      digits.resize(digits.size() - static_cast<size_t>(drop));
    }
    fraction -= drop;
  }
  // Every mantissa that fits the integer reads back, including the 39-digit ones String writes.
  Int v = 0;
  for (char c : digits) {
    if (MulOverflow(v, 10, &v) || __builtin_add_overflow(v, c - '0', &v)) return base::Error(kErrNumeric);
  }
  if (round_up && __builtin_add_overflow(v, 1, &v)) return base::Error(kErrNumeric);
  for (int k = 0; k < pow1024; ++k) {
    if (MulOverflow(v, 1024, &v)) return base::Error(kErrNumeric);
  }
  q.unscaled_ = negative ? -v : v;
  q.scale_ = exp - fraction;
  // The canonical text moves the mantissa's trailing zeros into the exponent; a value whose
  // exponent would then outgrow the six digits an exponent may have could not be read back.
  int top = q.scale_;
  for (Int m = v; m != 0 && m % 10 == 0; m /= 10) ++top;
  if (top > kMaxExponent) return base::Error(kErrNumeric);
  return q;
}

Quantity Quantity::MustParse(std::string_view text) {
  auto r = Parse(text);
  return r.ok() ? r.value() : Quantity();
}

void Quantity::Add(const Quantity& other) {
  if (unscaled_ == 0) format_ = other.format_;
  if (other.unscaled_ == 0) return;
  // At the finer of the two scales the sum is exact. When it needs more than the 38 significant
  // digits the mantissa holds, it is taken one digit coarser at a time, the finest digits rounded,
  // until it fits: the magnitude is always kept.
  Int sum = 0;
  int32_t scale = std::min(scale_, other.scale_);
  for (;; ++scale) {
    Int sa = 0, sb = 0;
    if (Rescale(unscaled_, scale_, scale, &sa) && Rescale(other.unscaled_, other.scale_, scale, &sb) &&
        !__builtin_add_overflow(sa, sb, &sum)) {
      break;
    }
  }
  unscaled_ = sum;
  scale_ = scale;
  // Keep the representation short.
  while (unscaled_ != 0 && unscaled_ % 10 == 0 && scale_ < 0) {
    unscaled_ /= 10;
    ++scale_;
  }
  if (unscaled_ == 0) scale_ = 0;
}

int Quantity::Compare(const Quantity& other) const {
  int32_t scale = std::min(scale_, other.scale_);
  Int sa = 0, sb = 0;
  if (!ScaleUp(unscaled_, scale_ - scale, &sa) || !ScaleUp(other.unscaled_, other.scale_ - scale, &sb)) {
    double x = AsDouble(), y = other.AsDouble();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  return sa < sb ? -1 : (sa > sb ? 1 : 0);
}

double Quantity::AsDouble() const {
  std::string s = IntToString(unscaled_) + "e" + std::to_string(scale_);
  return std::strtod(s.c_str(), nullptr);
}

std::string Quantity::String() const {
  if (unscaled_ == 0) return "0";
  Int m = unscaled_;
  int32_t e = scale_;
  while (m % 10 == 0) {
    m /= 10;
    ++e;
  }
  Format f = format_ == Format::kNone ? Format::kDecimalSI : format_;
  if (f == Format::kBinarySI) {
    Int v = 0;
    bool integral = e >= 0 && ScaleUp(m, e, &v);
    if (!integral || (v > -1024 && v < 1024)) {
      f = Format::kDecimalSI;
    } else {
      static const char* const kSuffix[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
      int p = 0;
      while (p < 6 && v % 1024 == 0) {
        v /= 1024;
        ++p;
      }
      return IntToString(v) + kSuffix[p];
    }
  }
  // Decimal: an integer mantissa with an exponent that is a multiple of three.
  // The overflow builtin stores the wrapped product, so m only takes products that fit.
  Int next = 0;
  while (((e % 3) + 3) % 3 != 0) {
    if (MulOverflow(m, 10, &next)) break;
    m = next;
    --e;
  }
  if (f == Format::kDecimalExponent) {
    return IntToString(m) + (e == 0 ? std::string() : "e" + std::to_string(e));
  }
  while (e > 18 && !MulOverflow(m, 10, &next)) {
    m = next;
    --e;
  }
  static const std::pair<int, const char*> kSuffix[] = {{-9, "n"}, {-6, "u"}, {-3, "m"}, {0, ""},   {3, "k"},
                                                        {6, "M"},  {9, "G"},  {12, "T"}, {15, "P"}, {18, "E"}};
  for (const auto& [exp, name] : kSuffix) {
    if (exp == e) return IntToString(m) + name;
  }
  return IntToString(m) + "e" + std::to_string(e);
}

}  // namespace zorn::kube
