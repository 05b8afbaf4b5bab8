#pragma once

namespace vantoro::engine {

// Processor time the whole process has used so far (user plus system), in
// seconds; 0 when the system cannot tell.
double process_cpu_seconds();

}  // namespace vantoro::engine
