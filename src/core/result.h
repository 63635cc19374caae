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

// An error result with the given text.
inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error{std::move(text), nullptr}); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// "prefix" + cause's text, keeping the cause: the "%w" of the system's error formats.
Error wrap(std::string prefix, Error cause);

// Go-style "%q": the text in double quotes with backslash escapes for quotes, backslashes,
// control characters and octets that are not part of valid UTF-8 ("\xff").
std::string quote(std::string_view s);

// The length of the valid UTF-8 sequence at the start of s (1 to 4), or 0 when it does not start
// with one (overlong forms, surrogates and values past U+10FFFF are invalid).
size_t utf8Sequence(std::string_view s);
// The text with every invalid UTF-8 sequence replaced by U+FFFD: what any text leaving the
// program as JSON goes through, since bytes from the network may be anything.
std::string validUtf8(std::string_view s);

// The text of a deadline that passed before an operation finished.
inline constexpr const char* deadline_exceeded = "context deadline exceeded";
inline constexpr const char* canceled = "context canceled";

}  // namespace ovelin
