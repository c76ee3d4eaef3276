// Errors as values.
//
// An Error is either empty (no error; `!err` is true) or carries a message, an optional wrapped
// cause, an optional errno value and an optional gRPC status code. Wrapping keeps the cause
// reachable, so a caller can still recognise a sentinel error (`Is`) or an errno / status code
// after several layers have added their context. Errors are cheap to copy (shared, immutable).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace varnel::core {

class [[nodiscard]] Error {
 public:
  // The empty error: no failure.
  Error() = default;

  // A new error with this exact message.
  static Error New(std::string message);
  // A new error that carries a gRPC status code (grpc::StatusCode as int) with its message.
  static Error WithStatus(int status_code, std::string message);
  // A new error that carries an errno value with its message.
  static Error WithErrno(int errnum, std::string message);
  // An error with an identity of its own: `Is(x, sentinel)` holds for the sentinel itself and for
  // every error that wraps it. Create sentinels once (a function-local static).
  static Error Sentinel(std::string message);
  // A new error that carries a record of type T (the fields a caller acts on), found with As<T>
  // along a chain of wraps. The cause, which may be empty, stays reachable for Is/Errno.
  template <class T>
  static Error WithRecord(std::string message, T record, const Error& cause = Error()) {
    return Recorded(std::move(message), std::make_shared<const T>(std::move(record)), &RecordKey<T>::id, cause);
  }

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The full text, causes included ("creating dataset: zfs create ...: out of space").
  const std::string& message() const;
  // The wrapped cause, or the empty error.
  Error cause() const;
  // The first errno value along the chain of causes, 0 when none carries one.
  int Errno() const;
  // The first gRPC status code along the chain, 0 (OK) when none carries one.
  int StatusCode() const;

  friend Error Wrap(std::string_view context, const Error& cause);
  friend Error WrapMessage(std::string message, const Error& cause);
  friend bool Is(const Error& err, const Error& target);
  template <class T>
  friend const T* As(const Error& err);

 private:
  template <class T>
  struct RecordKey {
    static constexpr char id = 0;
  };
  static Error Recorded(std::string message, std::shared_ptr<const void> record, const void* key,
                        const Error& cause);
  // The record of the first error along the chain whose record has this key.
  const void* FindRecord(const void* key) const;

  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
    const Rep* identity = nullptr;  // non-null for sentinels: points at the sentinel's own Rep
    int errnum = 0;
    int status_code = 0;
    std::shared_ptr<const void> record;
    const void* record_key = nullptr;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// "context: cause". Wrapping the empty error gives the empty error.
Error Wrap(std::string_view context, const Error& cause);
// An error whose whole text is `message` (the caller has already put the cause's text in it, as in
// "commonconfig: parsing /x: <cause>") and whose cause stays reachable for Is/Errno/StatusCode.
// Wrapping the empty error gives the empty error.
Error WrapMessage(std::string message, const Error& cause);
// True when err is target or wraps it (identity of sentinels; otherwise the same object).
bool Is(const Error& err, const Error& target);
// The record of type T that err or one of its causes carries (Error::WithRecord), or nullptr. It
// lives as long as the error does.
template <class T>
const T* As(const Error& err) {
  return static_cast<const T*>(err.FindRecord(&Error::RecordKey<T>::id));
}

// An errno value's text in the lower-case form the system's messages use
// ("no such file or directory").
std::string ErrnoText(int errnum);
// "<op> <path>: <errno text>", carrying the errno ("open /x: permission denied").
Error PathError(std::string_view op, std::string_view path, int errnum);
// True when the chain carries ENOENT.
bool IsNotExist(const Error& err);

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error; the empty error when a value is held.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace varnel::core
