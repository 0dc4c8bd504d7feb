#pragma once

#include <vector>

#include "platform/error.h"

namespace tessellon::collector {

// Joins the messages of the present errors, in list order, with "; ". No error
// when none is present or every present one has an empty message.
MaybeError combineErr(const std::vector<MaybeError>& errs);

}  // namespace tessellon::collector
