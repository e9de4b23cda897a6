/*
 * Resets the events, dispatch, text-input and object-runtime pieces together, in that order.
 */
#include "libs/macplat/testing/input_model.h"

#include "libs/macplat/src/input_model_internal.h"

namespace macplat::model {

void reset_input_model() {
  reset_events();
  reset_dispatch();
  reset_text_input();
  reset_objc_runtime();
}

}  // namespace macplat::model
