// Kubernetes resource quantities ("4", "3500m", "16Gi", "1.5e3").
//
// A quantity is held exactly as an integer times a power of ten, so sums of many values never
// lose precision. It remembers the notation it was parsed in (decimal SI suffixes, binary
// suffixes or a decimal exponent) and writes itself back in the canonical form of that notation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zorn::kube {

class Quantity {
 public:
  enum class Format { kNone, kDecimalSI, kBinarySI, kDecimalExponent };

  // The zero quantity ("0"); it takes the notation of the first value added to it.
  Quantity() = default;

  // Parses the Kubernetes notation: an optional sign, a decimal number, and either a suffix
  // (n u m "" k M G T P E, Ki Mi Gi Ti Pi Ei) or an exponent (e3, E-2). Precision finer than
  // 10^-9 is rounded up.
  static base::Result<Quantity> Parse(std::string_view text);
  // For literals known to be valid; an invalid text gives zero.
  static Quantity MustParse(std::string_view text);

  // Adds exactly; the sum keeps this quantity's notation (or takes `other`'s when this is zero).
  void Add(const Quantity& other);
  Quantity operator+(const Quantity& other) const {
    Quantity q = *this;
    q.Add(other);
    return q;
  }

  // Canonical text: decimal values with the largest suffix that keeps an integer mantissa
  // ("7500m", "1k", "1500"), binary values with the largest power of 1024 ("16Gi", "1536Mi").
  std::string String() const;
  // The value in base units (cores, bytes) as the nearest double.
  double AsDouble() const;
  bool IsZero() const { return unscaled_ == 0; }
  int Sign() const { return unscaled_ < 0 ? -1 : (unscaled_ > 0 ? 1 : 0); }
  Format format() const { return format_; }

  // Exact comparison of values (notation ignored).
  int Compare(const Quantity& other) const;
  bool operator==(const Quantity& other) const { return Compare(other) == 0; }

 private:
  using Int = __int128;
  // value = unscaled_ * 10^scale_
  Int unscaled_ = 0;
  int32_t scale_ = 0;
  Format format_ = Format::kNone;
};

}  // namespace zorn::kube
