#pragma once
// Every core type of the stack.
#include "tarnwick/types/date_time.hpp"
#include "tarnwick/types/debug.hpp"
#include "tarnwick/types/dyn_encodable.hpp"
#include "tarnwick/types/encoding.hpp"
#include "tarnwick/types/extension_object.hpp"
#include "tarnwick/types/guid.hpp"
#include "tarnwick/types/localized_text.hpp"
#include "tarnwick/types/node_id.hpp"
#include "tarnwick/types/status_code.hpp"
#include "tarnwick/types/string.hpp"
#include "tarnwick/types/variant.hpp"
