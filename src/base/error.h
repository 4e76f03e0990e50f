// base: the project-wide error value and result alias that every module shares.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tolvex {

// An error is a display text. Texts compose as context + ": " + cause, so the
// outermost caller's text reads from the general to the particular.
//
//   Result<int> parse(std::string_view);
//   if (auto r = parse(s); !r) return fail(r.error().with_context("failed to read settings"));
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  [[nodiscard]] const std::string& message() const noexcept { return message_; }

  // context + ": " + this error's text.
  [[nodiscard]] Error with_context(std::string_view context) const {
    std::string text;
    text.reserve(context.size() + 2 + message_.size());
    text.append(context).append(": ").append(message_);
    return Error(std::move(text));
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return fail("bad input");`.
[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
[[nodiscard]] inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

}  // namespace tolvex
