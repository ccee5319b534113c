// Service tables: what a generated service hands the server to register,
// and the shape of its method handlers and interceptors.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <google/protobuf/message_lite.h>

#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <typeinfo>

#include "platform/rpc/status.h"

namespace dorn::rpc {

using Message = google::protobuf::MessageLite;

// The answer of one call, of the method's response type.
using Reply = std::unique_ptr<Message>;

// Fills a request message from the call's request body; the failure is the
// call's status.
class Decoder {
 public:
  virtual Status decode(Message& request) const = 0;

 protected:
  ~Decoder() = default;
};

// What an interceptor learns of the call it wraps.
struct UnaryServerInfo {
  void* server;                  // the registered implementation
  std::string_view full_method;  // "/package.Service/Method"
};

// The rest of the call behind an interceptor: runs the implementation.
using UnaryHandler = std::function<boost::asio::awaitable<StatusOr<Reply>>(Context&, const Message&)>;

using UnaryServerInterceptor = std::function<boost::asio::awaitable<StatusOr<Reply>>(
    Context&, const Message& request, const UnaryServerInfo&, const UnaryHandler&)>;

// Decodes the request, runs the implementation (through the interceptor
// when there is one) and returns its reply or failure.
using MethodHandler = boost::asio::awaitable<StatusOr<Reply>> (*)(void* server, Context& ctx, const Decoder& decode,
                                                                  const UnaryServerInterceptor* interceptor);

struct MethodDesc {
  std::string_view method_name;
  MethodHandler handler;
};

struct StreamDesc {
  std::string_view stream_name;
};

struct ServiceDesc {
  std::string_view service_name;      // "package.Service"
  const std::type_info* handler_type;  // the interface an implementation offers
  std::span<const MethodDesc> methods;
  std::span<const StreamDesc> streams;
  std::string_view metadata;  // the schema file name
};

}  // namespace dorn::rpc
