// Inside the model: the reset hooks of the input-side model pieces, called by
// reset_input_model. Not part of the platform surface.
#pragma once

namespace macplat::model {

void reset_events();
void reset_dispatch();
void reset_text_input();
void reset_objc_runtime();

}  // namespace macplat::model
