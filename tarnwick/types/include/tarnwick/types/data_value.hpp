#pragma once
#include "tarnwick/types/variant.hpp"
