/*
 * A function-local static gives every caller one shared object, built at the first call.
 */
#include "internal/managerrpc/errors.h"

namespace varnel::managerrpc {

const core::Error& ErrEndOfStream() {
  static const core::Error err = core::Error::Sentinel("EOF");
  return err;
}

}  // namespace varnel::managerrpc
