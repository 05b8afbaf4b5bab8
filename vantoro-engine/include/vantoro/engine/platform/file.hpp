#pragma once
// The engine's data path reads and writes through the groundwork's file
// handle and its fault seam; these are the names it knows them by.

#include "vantoro/util/platform/file.hpp"

namespace vantoro::engine::platform {

using vantoro::File;
using vantoro::file_ops;
using vantoro::FileOps;
using vantoro::install_file_ops;
using vantoro::open_for_reading;

}  // namespace vantoro::engine::platform
