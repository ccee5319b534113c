// The cancellation of one exchange with a back-end.
#pragma once

namespace dorn::reverseProxy {

// Firing it closes what the exchange is attached to (the back-end
// connection), which ends every pending
// operation on it; an exchange that sees it fired ends with the
// cancellation error. Used on the request's own executor only, so it
// needs no lock.
class ExchangeCancel {
 public:
  bool fired() const { return fired_; }
  void fire() {
    fired_ = true;
    if (target_) close_(target_);
  }
  // A stream of any kind (its close() does not throw).
  template <class Stream>
  void attach(Stream& s) {
    target_ = &s;
    close_ = [](void* p) { static_cast<Stream*>(p)->close(); };
    if (fired_) close_(target_);
  }
  void detach() { target_ = nullptr; }

 private:
  bool fired_ = false;
  void* target_ = nullptr;
  void (*close_)(void*) = nullptr;
};

}  // namespace dorn::reverseProxy
