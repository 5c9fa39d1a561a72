/*
 * Holds two errors built once on first use, so Error::is() can match copies by identity.
 */
#include "sdk/base/conn.h"

namespace drel {

const Error& errEOF() {
  static const Error e = Error::make("EOF", ErrKind::eof);
  return e;
}

const Error& errConnClosed() {
  static const Error e = Error::make("use of closed network connection", ErrKind::closed);
  return e;
}

}  // namespace drel
