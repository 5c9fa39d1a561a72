#pragma once
// Errors are values. An Error is either absent (the default, tested with
// `if (err)`) or holds a message, a kind, an optional typed detail and up to
// two wrapped causes. An error does not change once it is made: copies share
// one immutable node, so a sentinel created once keeps its identity however
// often it is passed around, and a typed detail is read through a pointer
// to const.
//
// Lookups walk the chain depth first: the error itself, then its first cause
// and everything under it, then its second cause. `is` compares identity,
// `hasKind` compares kinds and `as<T>` finds the first typed detail of type T.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace drel {

// Coarse classes that callers test for without knowing the exact value.
enum class ErrKind : std::uint8_t {
  none,      // no particular class
  eof,       // the stream ended normally
  timeout,   // an I/O deadline passed
  closed,    // the object was closed locally
  canceled,  // a cancellation scope was cancelled
  deadline,  // a cancellation scope's deadline passed
};

// A typed payload. Subclass it to carry fields that callers read with
// Error::as<T>(); its text() is the error's message. Its fields are set when
// it is made: the error holds it as const.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
  virtual std::string text() const = 0;
};

class Error {
 public:
  Error() = default;  // the absent error

  // A new error with its own identity.
  static Error make(std::string message, ErrKind kind = ErrKind::none);
  // A new error whose message is `message` (it normally already contains the
  // causes' texts) and which wraps one or two causes. Absent causes are
  // skipped.
  static Error wrap(std::string message, Error cause1, Error cause2 = {});
  // A typed error, holding the detail as it is now.
  static Error of(std::shared_ptr<const ErrorDetail> detail, ErrKind kind = ErrKind::none);

  explicit operator bool() const { return node_ != nullptr; }

  // The message; "<nil>" for the absent error.
  std::string text() const;
  ErrKind kind() const;
  const Error& cause1() const;
  const Error& cause2() const;

  // True when this error or any error it wraps is `target` (same identity).
  // An absent target matches only an absent error.
  bool is(const Error& target) const;
  // True when this error or any error it wraps has the kind.
  bool hasKind(ErrKind kind) const;
  // The first detail of type T in the chain, or nullptr.
  template <class T>
  const T* as() const {
    return dynamic_cast<const T*>(
        findDetail([](const ErrorDetail* d) { return dynamic_cast<const T*>(d) != nullptr; }));
  }

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node;
  template <class F>
  const ErrorDetail* findDetail(F&& pred) const {
    return findDetailImpl(
        +[](const ErrorDetail* d, void* ctx) { return (*static_cast<F*>(ctx))(d); }, &pred);
  }
  const ErrorDetail* findDetailImpl(bool (*pred)(const ErrorDetail*, void*), void* ctx) const;

  std::shared_ptr<const Node> node_;
};

// The final error of a tunnel that was closed. Callers turn it into success.
const Error& ErrClosed();

// A value or an error.
template <class T>
class Result {
 public:
  // Not a value yet (what generic code such as a future holds before the
  // result is in).
  Result() : err_(Error::make("no result")) {}
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {}    // NOLINT: implicit by design

  bool ok() const { return !err_; }
  const Error& error() const { return err_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace drel
