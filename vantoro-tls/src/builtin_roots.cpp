#include <cstddef>
#include <mutex>
#include <string_view>

#include "vantoro/tls/pem.hpp"
#include "vantoro/tls/root_store.hpp"

namespace vantoro::tls {

namespace detail {
extern const char* const kBuiltinRootPem[];
extern const std::size_t kBuiltinRootCount;
}  // namespace detail

std::span<const TrustAnchor> builtin_roots() {
    // Never destroyed: detached threads may still build clients while the
    // process runs its exit handlers.
    static const std::vector<TrustAnchor>& roots = *new std::vector<TrustAnchor>([] {
        std::vector<TrustAnchor> out;
        out.reserve(detail::kBuiltinRootCount);
        for (size_t i = 0; i < detail::kBuiltinRootCount; ++i) {
            for (const Der& der : pem_certificates(detail::kBuiltinRootPem[i])) {
                if (auto anchor = TrustAnchor::from_der(der)) out.push_back(std::move(*anchor));
            }
        }
        return out;
    }());
    return roots;
}

}  // namespace vantoro::tls
