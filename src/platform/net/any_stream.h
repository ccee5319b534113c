// A stream whose kind is known only at run time: a connection handed from
// its owner to another (the take-over of a client's connection). Whoever
// takes it visits it once and runs typed from there.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/net/stream.h"
#include "platform/net/tls_stream.h"

namespace dorn::net {

class AnyStream {
 public:
  // The kinds it can hold.
  template <class S>
  static constexpr bool holds = std::is_same_v<S, TcpStream> || std::is_same_v<S, TlsStream>;

  AnyStream() = default;
  template <class S>
    requires holds<S>
  explicit AnyStream(std::unique_ptr<S> s) : stream_(std::move(s)) {}

  explicit operator bool() const {
    return std::visit([](const auto& p) { return p != nullptr; }, stream_);
  }

  // f(stream) with the stream as its own type; only on an AnyStream that
  // holds one.
  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit([&](auto& p) -> decltype(auto) { return f(*p); }, stream_);
  }

  void close() {
    if (*this) visit([](auto& s) { s.close(); });
  }

 private:
  std::variant<std::unique_ptr<TcpStream>, std::unique_ptr<TlsStream>> stream_;
};

}  // namespace dorn::net
