#include "core/base/write_signals.h"

void ignore_write_signals()
{
    // Windows raises no signal for a refused write: a closed pipe or socket fails the write with
    // an error code, which already reaches the user as any failed write does.
}
