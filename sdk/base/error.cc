/*
 * An Error is a handle on a shared node, and a null handle means no error. A node holds either a
 * message or a typed detail, a kind, and up to two causes, so wrapped errors form a tree. The
 * searches is(), hasKind() and findDetailImpl() walk it depth first: the node itself, then cause1,
 * then cause2.
 */
#include <drel/error.h>

namespace drel {

struct Error::Node {
  std::string message;
  ErrKind kind = ErrKind::none;
  std::shared_ptr<const ErrorDetail> detail;
  Error cause1;
  Error cause2;
};

Error Error::make(std::string message, ErrKind kind) {
  Error e;
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->kind = kind;
  e.node_ = std::move(n);
  return e;
}

Error Error::wrap(std::string message, Error cause1, Error cause2) {
  Error e;
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  // A lone cause always lands in cause1, whichever argument carried it. The wrapper's own kind
  // stays none, so a cause's kind is found by hasKind(), not by kind().
  if (!cause1) std::swap(cause1, cause2);
  n->cause1 = std::move(cause1);
  n->cause2 = std::move(cause2);
  e.node_ = std::move(n);
  return e;
}

Error Error::of(std::shared_ptr<const ErrorDetail> detail, ErrKind kind) {
  Error e;
  auto n = std::make_shared<Node>();
  n->kind = kind;
  n->detail = std::move(detail);
  e.node_ = std::move(n);
  return e;
}

std::string Error::text() const {
  if (!node_) return "<nil>";
  if (node_->detail) return node_->detail->text();
  return node_->message;
}

ErrKind Error::kind() const {
  return node_ ? node_->kind : ErrKind::none;
}

const Error& Error::cause1() const {
  static const Error none;
  return node_ ? node_->cause1 : none;
}

const Error& Error::cause2() const {
  static const Error none;
  return node_ ? node_->cause2 : none;
}

// Compares nodes, not texts: two errors made separately from the same message do not match, while
// copies of one do.
bool Error::is(const Error& target) const {
  if (node_ == target.node_) return true;
  if (!node_) return false;
  return node_->cause1.is(target) || node_->cause2.is(target);
}

bool Error::hasKind(ErrKind kind) const {
  if (!node_) return false;
  if (node_->kind == kind) return true;
  return node_->cause1.hasKind(kind) || node_->cause2.hasKind(kind);
}

const ErrorDetail* Error::findDetailImpl(bool (*pred)(const ErrorDetail*, void*), void* ctx) const {
  if (!node_) return nullptr;
  if (node_->detail && pred(node_->detail.get(), ctx)) return node_->detail.get();
  if (auto* d = node_->cause1.findDetailImpl(pred, ctx)) return d;
  return node_->cause2.findDetailImpl(pred, ctx);
}

const Error& ErrClosed() {
  static const Error e = Error::make("drel: tunnel closed", ErrKind::closed);
  return e;
}

}  // namespace drel
