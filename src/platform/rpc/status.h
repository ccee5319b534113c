// gRPC status codes, statuses, and the value-or-status result of a call.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace dorn::rpc {

// The status codes of the gRPC protocol.
enum class Code : int {
  OK = 0,
  CANCELLED = 1,
  UNKNOWN = 2,
  INVALID_ARGUMENT = 3,
  DEADLINE_EXCEEDED = 4,
  NOT_FOUND = 5,
  ALREADY_EXISTS = 6,
  PERMISSION_DENIED = 7,
  RESOURCE_EXHAUSTED = 8,
  FAILED_PRECONDITION = 9,
  ABORTED = 10,
  OUT_OF_RANGE = 11,
  UNIMPLEMENTED = 12,
  INTERNAL = 13,
  UNAVAILABLE = 14,
  DATA_LOSS = 15,
  UNAUTHENTICATED = 16,
};

struct Status {
  Code code = Code::OK;
  std::string message;

  bool ok() const { return code == Code::OK; }
  static Status Ok() { return {}; }
};

// Either a value or the (non-OK) status that ended the call.
template <class T>
class StatusOr {
 public:
  StatusOr(T value) : v_(std::move(value)) {}
  StatusOr(Status status) : v_(std::move(status)) {}

  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const Status& status() const { return std::get<1>(v_); }

 private:
  std::variant<T, Status> v_;
};

// What a handler learns of its call.
struct Context {
  // The client's deadline (grpc-timeout), when it named one. Nothing is
  // interrupted when it passes.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The client's address, host:port with an IPv6 host in brackets.
  std::string peer;
};

}  // namespace dorn::rpc
