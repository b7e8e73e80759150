/*
 * Looks up errno texts through the standard library's generic category.
 */
#include "core/base/system_error.h"

#include <system_error>

std::string system_error_text(int error_number)
{
    return std::generic_category().message(error_number);
}
