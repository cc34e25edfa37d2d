#pragma once
#include "tarnwick/types/localized_text.hpp"
