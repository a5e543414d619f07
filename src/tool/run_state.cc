/*
 * Wipes the run's password when its state is destroyed.
 */
#include "tool/run_state.h"

#include "tool/credential_prompt.h"

namespace Tool {

RunState::~RunState() { WipeSecret(Password); }

} // namespace Tool
