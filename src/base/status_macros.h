// Early returns on failure, in place of a hand-written `if (!r.ok()) return r.error()...` after
// each fallible call.
//
//   ZORN_RETURN_IF_ERROR(WriteAll(ctx, data), "write request");
//   ZORN_ASSIGN_OR_RETURN(auto secret, client.GetSecret(ctx, ns, name), "read secret");
//
// The expression is a base::Status or a base::Result<T>. On failure the enclosing function
// returns its error, wrapped in the optional context text ("read secret: <cause>"; see
// Error::Wrapped), so codes and reasons travel with it. On success ZORN_ASSIGN_OR_RETURN moves the
// value into `lhs`, which may declare a new variable. Each use of ZORN_ASSIGN_OR_RETURN takes a
// statement of its own.
#pragma once

#include <string_view>
#include <utility>

#include "base/error.h"

namespace zorn::base::status_macros_internal {

inline const Error& WithContext(const Error& error) { return error; }
inline Error WithContext(const Error& error, std::string_view context) { return error.Wrapped(context); }

}  // namespace zorn::base::status_macros_internal

#define ZORN_RETURN_IF_ERROR(expr, ...)                                                                             \
  do {                                                                                                              \
    if (const auto& zorn_status_or_ = (expr); !zorn_status_or_.ok()) {                                              \
      return ::zorn::base::status_macros_internal::WithContext(zorn_status_or_.error() __VA_OPT__(, ) __VA_ARGS__); \
    }                                                                                                               \
  } while (false)

#define ZORN_STATUS_MACROS_CONCAT_INNER_(a, b) a##b
#define ZORN_STATUS_MACROS_CONCAT_(a, b) ZORN_STATUS_MACROS_CONCAT_INNER_(a, b)

#define ZORN_ASSIGN_OR_RETURN(lhs, expr, ...) \
  ZORN_ASSIGN_OR_RETURN_IMPL_(ZORN_STATUS_MACROS_CONCAT_(zorn_result_, __LINE__), lhs, expr __VA_OPT__(, ) __VA_ARGS__)

#define ZORN_ASSIGN_OR_RETURN_IMPL_(result, lhs, expr, ...)                                              \
  auto result = (expr);                                                                                  \
  if (!result.ok()) {                                                                                    \
    return ::zorn::base::status_macros_internal::WithContext(result.error() __VA_OPT__(, ) __VA_ARGS__); \
  }                                                                                                      \
  lhs = std::move(result).value()
