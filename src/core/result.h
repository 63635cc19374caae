#pragma once
// Errors as values: every fallible operation returns Result<T>.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace ovelin {

// An error's text, plus the error it wraps ("%w") so that the cause stays retrievable.
struct Error {
  std::string text;
  std::shared_ptr<const Error> cause;

  const std::string& message() const { return text; }
  // True when this error or any error it wraps has exactly this text.
  bool is(std::string_view t) const;
  // The innermost wrapped error (this one when it wraps nothing).
  const Error& root() const;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// An error result with the given text.
inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error{std::move(text), nullptr}); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// "prefix" + cause's text, keeping the cause: the "%w" of the system's error formats.
Error wrap(std::string prefix, Error cause);

// Go-style "%q": the text in double quotes with backslash escapes for quotes, backslashes and
// control characters.
std::string quote(std::string_view s);

// The text of a deadline that passed before an operation finished.
inline constexpr const char* deadline_exceeded = "context deadline exceeded";
inline constexpr const char* canceled = "context canceled";

}  // namespace ovelin
