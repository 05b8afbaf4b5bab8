/*
 * Turns a step kind into fixed lowercase text; a value outside the three listed cases reads as
 * "server".
 */
#include "vantoro/engine/step_report.hpp"

namespace vantoro::engine {

const char* step_kind_name(StepKind kind) {
    switch (kind) {
        case StepKind::Server:
            return "server";
        case StepKind::Compare:
            return "compare";
        case StepKind::Reuse:
            return "reuse";
    }
    return "server";
}

}  // namespace vantoro::engine
