#pragma once
// A stream receive for the epoll reactor that remembers when it drained the
// socket. Asio's own receive only stops trying receives speculatively after one
// returned end of stream, so in a request/response exchange every wait started
// right after a request went out first costs a receive that fails with EAGAIN.
// This receive reports the socket exhausted when the kernel says nothing is left
// after it (TCP_INQ, switched on by `enable_queue_hint`), so the next receive
// waits for the edge (the socket is registered edge-triggered) without trying
// first and without touching the registration. A short read alone is not enough:
// when the peer's last bytes and its FIN arrive before the wait wakes, the read
// takes the bytes, the FIN stays queued and no further edge comes for it, so the
// close would go unseen. The kernel counts a pending FIN as one byte left.
//
// It rests on Asio's reactor internals (epoll reactor, reactive socket service),
// which is why it lives in one private header used by the framed reader only.

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <system_error>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/detail/epoll_reactor.hpp>
#include <asio/detail/fenced_block.hpp>
#include <asio/detail/handler_alloc_helpers.hpp>
#include <asio/detail/handler_cont_helpers.hpp>
#include <asio/detail/handler_work.hpp>
#include <asio/detail/reactor_op.hpp>
#include <asio/detail/socket_ops.hpp>
#include <asio/ip/tcp.hpp>

#if !defined(ASIO_HAS_EPOLL) || defined(ASIO_HAS_IO_URING_AS_DEFAULT)
#error "the drained receive needs Asio's epoll reactor"
#endif

namespace tarnwick_core::detail {

// Reaches the socket's implementation, which basic_socket keeps protected.
struct SocketImplAccess : asio::ip::tcp::socket {
  static auto& of(asio::ip::tcp::socket& socket) {
    constexpr auto member = &SocketImplAccess::impl_;
    return socket.*member;
  }
};

// One receive on a non-blocking socket. `would_block` when nothing was there;
// `drained` when the kernel reported nothing left after it (no bytes, no FIN),
// or the receive ended the stream or failed. Without the hint (the option
// could not be set) a receive never counts as draining.
struct ReceiveNow {
  std::error_code ec;
  std::size_t bytes = 0;
  bool would_block = false;
  bool drained = false;
};

inline ReceiveNow receive_now(asio::detail::socket_type socket, void* data, std::size_t size) {
  iovec iov{data, size};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(socket, &msg, 0);
  } while (n < 0 && errno == EINTR);
  ReceiveNow out;
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      out.would_block = true;
      return out;
    }
    out.ec = std::error_code(errno, asio::error::get_system_category());
    out.drained = true;
    return out;
  }
  out.bytes = static_cast<std::size_t>(n);
  if (n == 0) {
    out.ec = asio::error::eof;
    out.drained = true;
    return out;
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int left = 0;
      std::memcpy(&left, CMSG_DATA(c), sizeof left);
      out.drained = left == 0;
    }
  }
  return out;
}

class DrainedReceiveOpBase : public asio::detail::reactor_op {
 public:
  DrainedReceiveOpBase(asio::detail::socket_type socket, void* data, std::size_t size, func_type complete)
      : reactor_op(std::error_code(), &DrainedReceiveOpBase::do_perform, complete),
        socket_(socket),
        data_(data),
        size_(size) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<DrainedReceiveOpBase*>(base);
    const ReceiveNow got = receive_now(o->socket_, o->data_, o->size_);
    if (got.would_block) return not_done;  // wait for the next edge
    o->ec_ = got.ec;
    o->bytes_transferred_ = got.bytes;
    // Nothing left in the kernel: the next receive waits first; otherwise it
    // tries at once.
    return got.drained ? done_and_exhausted : done;
  }

 private:
  asio::detail::socket_type socket_;
  void* data_;
  std::size_t size_;
};

template <class Handler, class IoExecutor>
class DrainedReceiveOp : public DrainedReceiveOpBase {
 public:
  ASIO_DEFINE_HANDLER_PTR(DrainedReceiveOp);

  DrainedReceiveOp(asio::detail::socket_type socket, void* data, std::size_t size, Handler& handler,
                   const IoExecutor& io_ex)
      : DrainedReceiveOpBase(socket, data, size, &DrainedReceiveOp::do_complete),
        handler_(std::move(handler)),
        work_(handler_, io_ex) {}

  static void do_complete(void* owner, asio::detail::operation* base, const std::error_code&, std::size_t) {
    auto* o = static_cast<DrainedReceiveOp*>(base);
    ptr p = {std::addressof(o->handler_), o, o};
    asio::detail::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    // The handler is moved out before the operation's memory is released: it may own that memory.
    asio::detail::binder2<Handler, std::error_code, std::size_t> handler(o->handler_, o->ec_,
                                                                         o->bytes_transferred_);
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner) {
      asio::detail::fenced_block b(asio::detail::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

 private:
  Handler handler_;
  asio::detail::handler_work<Handler, IoExecutor> work_;
};

// Cancels the one pending receive of a descriptor, like Asio's own per-operation cancellation.
class DrainedReceiveCancellation {
 public:
  DrainedReceiveCancellation(asio::detail::epoll_reactor* reactor,
                             asio::detail::epoll_reactor::per_descriptor_data* data, int descriptor)
      : reactor_(reactor), data_(data), descriptor_(descriptor) {}
  void operator()(asio::cancellation_type_t type) {
    using asio::cancellation_type;
    if (!!(type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total))) {
      reactor_->cancel_ops_by_key(descriptor_, *data_, asio::detail::epoll_reactor::read_op, this);
    }
  }

 private:
  asio::detail::epoll_reactor* reactor_;
  asio::detail::epoll_reactor::per_descriptor_data* data_;
  int descriptor_;
};

// The reactor a socket's descriptor is registered with, read from the
// descriptor's own state: asking the execution context for the service on
// every receive takes the service registry's lock and compares type names.
// The member is private to Asio; naming it in an explicit instantiation is the
// one way the language allows to reach it.
struct DescriptorReactor {
  using type = asio::detail::epoll_reactor* asio::detail::epoll_reactor::descriptor_state::*;
  friend type member(DescriptorReactor);
};
template <class Tag, typename Tag::type M>
struct ExposeMember {
  friend typename Tag::type member(Tag) { return M; }
};
template struct ExposeMember<DescriptorReactor, &asio::detail::epoll_reactor::descriptor_state::reactor_>;

template <class Impl>
asio::detail::epoll_reactor* registered_reactor(const Impl& impl) {
  return impl.reactor_data_ ? impl.reactor_data_->*member(DescriptorReactor{}) : nullptr;
}

struct DrainedReceiveInitiation {
  asio::ip::tcp::socket* socket;
  template <class Handler>
  void operator()(Handler&& handler_in, asio::mutable_buffer buffer) const {
    using H = std::decay_t<Handler>;
    using Executor = asio::ip::tcp::socket::executor_type;
    using Op = DrainedReceiveOp<H, Executor>;
    H handler(std::forward<Handler>(handler_in));
    auto& io = SocketImplAccess::of(*socket);
    auto& impl = io.get_implementation();
    // A closed socket has no descriptor state: its receive fails through the
    // context's reactor.
    auto* registered = registered_reactor(impl);
    auto& reactor = registered ? *registered
                               : asio::use_service<asio::detail::epoll_reactor>(
                                     asio::query(socket->get_executor(), asio::execution::context));
    const bool is_continuation = asio_handler_cont_helpers::is_continuation(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);

    typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
    p.p = new (p.v) Op(impl.socket_, buffer.data(), buffer.size(), handler, socket->get_executor());
    if (slot.is_connected()) {
      p.p->cancellation_key_ =
          &slot.template emplace<DrainedReceiveCancellation>(&reactor, &impl.reactor_data_, impl.socket_);
    }
    Op* op = p.p;
    p.v = p.p = nullptr;
    if (buffer.size() == 0) {
      reactor.post_immediate_completion(op, is_continuation);
      return;
    }
    if ((impl.state_ & asio::detail::socket_ops::non_blocking) == 0 &&
        !asio::detail::socket_ops::set_internal_non_blocking(impl.socket_, impl.state_, true, op->ec_)) {
      reactor.post_immediate_completion(op, is_continuation);
      return;
    }
    reactor.start_op(asio::detail::epoll_reactor::read_op, impl.socket_, impl.reactor_data_, op, is_continuation,
                     true);
  }
};

// Asks the kernel to report with each receive how much is left queued (a FIN
// counts as one byte). Without it every receive is followed by a speculative one.
inline void enable_queue_hint(asio::ip::tcp::socket& socket) {
  int on = 1;
  ::setsockopt(socket.native_handle(), SOL_TCP, TCP_INQ, &on, sizeof on);
}

// Receives at most `buffer.size()` bytes; completes with (error, bytes).
template <class Token>
auto async_receive_drained(asio::ip::tcp::socket& socket, asio::mutable_buffer buffer, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code, std::size_t)>(DrainedReceiveInitiation{&socket},
                                                                         token, buffer);
}

}  // namespace tarnwick_core::detail
