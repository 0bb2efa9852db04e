// Errors of the strict JSON reader and the result type its record readers return.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace velloran::json {

// What went wrong and, for JSON text, where (1-based line and column; 0 when not known).
struct Error {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // "message at line L column C", or the bare message when there is no position.
  [[nodiscard]] std::string to_string() const;
};

// Thrown inside the readers; the public reading functions turn it into a Result.
class ReadError : public std::runtime_error {
 public:
  explicit ReadError(Error error) : std::runtime_error(error.to_string()), error_(std::move(error)) {}
  [[nodiscard]] const Error& error() const noexcept { return error_; }

 private:
  Error error_;
};

// A value or the reader's error.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  [[nodiscard]] bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  [[nodiscard]] T& value() & { return std::get<0>(v_); }
  [[nodiscard]] const T& value() const& { return std::get<0>(v_); }
  [[nodiscard]] T&& value() && { return std::get<0>(std::move(v_)); }
  [[nodiscard]] const Error& error() const { return std::get<1>(v_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

// Runs `read` and turns a ReadError into the error side of the result.
template <class F>
auto capture(F&& read) -> Result<decltype(read())> {
  try {
    return read();
  } catch (const ReadError& e) {
    return e.error();
  }
}

}  // namespace velloran::json
