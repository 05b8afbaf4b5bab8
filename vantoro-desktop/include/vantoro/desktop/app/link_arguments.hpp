#pragma once
// Finding links among the arguments the program was started with, by the
// first start or handed over by a second one: the link module's rules.

#include "vantoro/desktop/link/entry_points.hpp"
